// Completing order lines (Y000Y): fixed flags, dates, article data, VAT and amounts.
#include <fmt/format.h>

#include <cmath>

#include "core/time.hpp"
#include "encoding/windows1252.hpp"
#include "firebird/connection.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {
namespace {

// Lookup parameters reach the database like statement parameters: as Windows-1252 bytes.
Value textParam(std::string_view s) {
  return Value(Bytes{encoding::EncodeWindows1252(s)});
}

// These defaults are what a line gets when the article row is not found or a column gives no
// value: no supplier, price 0, VAT code 0 and both flags "N".
struct Article {
  std::string Proveedor;
  double PultCompra = 0;
  int64_t IVA = 0;
  std::string RAEE = "N";
  std::string SIGAUS = "N";
};

// Each column falls back on its own, so one NULL (a never-bought article without a last
// purchase price, say) does not cost the line its VAT code.
Article lookupArticle(firebird::Connection& fb, std::string_view code, std::string_view warehouse) {
  Article a;
  const Value args[] = {textParam(code), textParam(warehouse)};
  Value prov, pult, iva, raee, sigaus;
  if (!fb.QueryRow("SELECT PROVEEDOR, PULTCOMPRA, IVA, RAEE, SIGAUS FROM Y0003 "
                   "WHERE CODIGO = ? AND ALMACEN = ?",
                   args)
           .Scan(prov, pult, iva, raee, sigaus)) {
    // The untouched defaults go back, so the caller gets the same result as for an article whose
    // columns are all NULL, and the line is still completed.
    return a;
  }
  if (!prov.IsNull()) a.Proveedor = DbText(prov);
  // The field is set back to 0 explicitly, so the result does not depend on what a failed ScanInto
  // leaves behind.
  if (!firebird::ScanInto(pult, a.PultCompra)) a.PultCompra = 0;
  if (!firebird::ScanInto(iva, a.IVA)) a.IVA = 0;
  if (!raee.IsNull()) a.RAEE = DbText(raee);
  if (!sigaus.IsNull()) a.SIGAUS = DbText(sigaus);
  return a;
}

// The single text column of a one-row lookup; "" when there is no row or a null.
std::string lookupText(firebird::Connection& fb, std::string_view sql, std::string_view key) {
  const Value args[] = {textParam(key)};
  Value v;
  if (!fb.QueryRow(sql, args).Scan(v) || v.IsNull()) return {};
  return DbText(v);
}

std::string today() {
  Timestamp::Fields f = ToLocalTimestamp(Now()).fields();
  return fmt::format("{:04d}-{:02d}-{:02d}", f.Year, f.Month, f.day);
}

std::string nowText() {
  Timestamp::Fields f = ToLocalTimestamp(Now()).fields();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.Year, f.Month, f.day, f.Hour,
                     f.Minute, f.Second);
}

}  // namespace

// Fills the payload in place and overwrites values already under the keys it sets. The fixed flags
// and net amounts come first. Without an article it then stops with zero VAT; with one it looks up
// the article, the order's client and the VAT rate, in that order, before computing the amounts
// with tax.
void enrichOrderLinePayload(Row& p, firebird::Connection& fb) {
  const std::string workOrderID = LookupKey(p, "work_order_firebird_id");
  const std::string articleID = LookupKey(p, "article_firebird_id");
  std::string warehouse = stringValue(p, "warehouse");
  // Without a warehouse the article lookup compares ALMACEN with two blanks.
  if (warehouse.empty()) warehouse = "  ";
  const double quantity = floatValue(p, "quantity");
  const double unitPrice = floatValue(p, "unit_price");

  p["mo"] = "Z";
  p["fechas"] = "F";
  p["abono"] = "F";
  p["ot"] = "T";
  p["comodin"] = "N";
  for (const char* key :
       {"dto", "dto_plus", "importedto", "cant_abono", "imp_iva_fac", "inc_urgente", "imppresup"}) {
    p[key] = 0.0;
  }
  p["fechadocumento"] = today();
  p["fecha_new"] = nowText();

  // This net amount is rounded before VAT is applied, and the amounts with tax build on the
  // rounded figure. A price of 12.50 and a quantity of 3 give 37.50.
  const double importe = round2(unitPrice * quantity);
  p["cantidad"] = quantity;
  p["precio"] = unitPrice;
  p["importe"] = importe;
  p["facturar"] = quantity;
  p["cant_fac"] = quantity;
  p["imp_fac"] = importe;

  // With no article there is no VAT code to look up, so the totals equal the net amount and no
  // query runs. The keys cliente and descripidioma stay as the payload had them.
  if (articleID.empty()) {
    p["precioconiva"] = round3(unitPrice);
    p["importeconiva"] = importe;
    p["totallinea"] = importe;
    p["importeiva"] = 0.0;
    p["importecoste"] = 0.0;
    p["coste"] = 0.0;
    p["tipoiva"] = int64_t{0};
    p["ivaporcien"] = 0.0;
    p["proveedor"] = "";
    p["raee"] = "N";
    p["sigaus"] = "N";
    return;
  }

  const Article article = lookupArticle(fb, articleID, warehouse);
  // The line starts with the article's own VAT code. Only the client exemption below replaces it.
  int64_t tipoIVA = article.IVA;

  std::string clientSinIVA, cliente;
  if (!workOrderID.empty()) {
    clientSinIVA = lookupText(fb,
                              "SELECT c.SINIVA FROM Y000O o JOIN Y0001 c ON c.CODIGO = o.CLIENTE "
                              "WHERE o.AUTOI = ?",
                              workOrderID);
    // Asked separately from the join above, so the client code is still found when Y0001 has no
    // row for it.
    cliente = lookupText(fb, "SELECT CLIENTE FROM Y000O WHERE AUTOI = ?", workOrderID);
  }

  double ivaPorCien = 0;
  std::string ivaComunitario;
  if (article.IVA != 0) {
    const Value args[] = {Value(article.IVA)};
    Value rate, flag;
    if (fb.QueryRow("SELECT PORIVA, IVACOMUNITARIO FROM Y00IV WHERE CODIGO = ?", args)
            .Scan(rate, flag)) {
      if (!firebird::ScanInto(rate, ivaPorCien)) ivaPorCien = 0;
      if (!flag.IsNull()) ivaComunitario = DbText(flag);
    }
  }
  // The community flag clears the rate only; tipoiva keeps the article's code.
  if (ivaComunitario == "T") ivaPorCien = 0;

  // An exempt client overrides the community rule.
  if (clientSinIVA == "S") {
    int64_t ivaExento = 0;
    if (!fb.QueryRow("SELECT IVAEXENTO FROM Y0008 ROWS 1").Scan(ivaExento)) ivaExento = 0;
    tipoIVA = 0;
    ivaPorCien = 0;
    // The exempt code is used only when its row in Y00IV is found, so code and rate change
    // together. Otherwise both stay 0.
    if (ivaExento != 0) {
      const Value args[] = {Value(ivaExento)};
      double exentoPorCien = 0;
      if (fb.QueryRow("SELECT PORIVA FROM Y00IV WHERE CODIGO = ?", args).Scan(exentoPorCien)) {
        tipoIVA = ivaExento;
        ivaPorCien = exentoPorCien;
      }
    }
  }

  // At a rate of 21, a price of 10 and a quantity of 3, the factor is 1.21: the price with VAT is
  // 12.10, the amount with VAT 36.30 and the VAT itself 6.30.
  const double factor = 1 + ivaPorCien / 100;
  const double precioConIVA = round3(unitPrice * factor);
  const double importeConIVA = round2(importe * factor);
  const double importeIVA = round4(importe * (ivaPorCien / 100));
  // Cost follows the article's last purchase price, not the price on the line.
  const double importeCoste = round2(article.PultCompra * quantity);

  p["proveedor"] = article.Proveedor;
  p["raee"] = article.RAEE;
  p["sigaus"] = article.SIGAUS;
  p["tipoiva"] = tipoIVA;
  p["ivaporcien"] = ivaPorCien;
  p["cliente"] = cliente;
  p["precioconiva"] = precioConIVA;
  p["importeconiva"] = importeConIVA;
  p["totallinea"] = importeConIVA;
  p["importeiva"] = importeIVA;
  p["importecoste"] = importeCoste;
  p["coste"] = article.PultCompra;
  if (auto d = p.find("description"); d != p.end() && !d->second.IsNull()) {
    // The value is copied out first because p[...] may insert a key, and in some containers an
    // insertion invalidates the iterator d.
    Value description = d->second;
    p["descripidioma"] = std::move(description);
  }
}

int64_t nextOrderLinePosition(firebird::Connection& fb, std::string_view chapterID) {
  if (chapterID.empty()) return 1;
  const Value args[] = {textParam(chapterID)};
  SqlNullFloat64 highest;
  (void)fb.QueryRow("SELECT MAX(ORDENA) FROM Y000Y WHERE MIDAUTOI = ?", args).Scan(highest);
  // Fractions are cut off, so a highest position of 7.5 gives 8 next. The range test below is
  // written as a negation because NaN fails both comparisons and must also end at 1.
  const double whole = std::trunc(highest.Float64);
  // A maximum no position can follow (out of range, not finite) starts over at 1.
  if (!(whole >= -1e15 && whole <= 1e15)) return 1;
  // Within the tested range the cast and the increment cannot overflow.
  return static_cast<int64_t>(whole) + 1;
}

}  // namespace brisvane::outbound
