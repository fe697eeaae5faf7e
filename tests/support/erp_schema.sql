-- A small copy of the workshop ERP's schema: the tables and columns the agent reads and
-- writes, with the ERP's own names. Statements are separated by lines holding only ';'.
-- Text columns have no character set (NONE): they hold Windows-1252 bytes.

-- Clients. SINIVA 'S' marks a client exempt from VAT.
CREATE TABLE Y0001 (
  CODIGO  VARCHAR(10) NOT NULL PRIMARY KEY,
  NOMBRE  VARCHAR(60),
  NIF     VARCHAR(15),
  SINIVA  CHAR(1) DEFAULT 'N'
)
;
-- Vessels.
CREATE TABLE Y0002 (
  CODIGO     VARCHAR(10) NOT NULL PRIMARY KEY,
  NOMBRE     VARCHAR(60),
  CLIENTE    VARCHAR(10),
  MATRICULA  VARCHAR(20),
  ESLORA     NUMERIC(9,2),
  MOTOR1     VARCHAR(40),
  MOTOR2     VARCHAR(40)
)
;
-- Articles per warehouse; hour types are articles too (their sale price is the hour price).
CREATE TABLE Y0003 (
  CODIGO       VARCHAR(20) NOT NULL,
  ALMACEN      CHAR(2) NOT NULL,
  DESCRIPCION  VARCHAR(80),
  PROVEEDOR    VARCHAR(10),
  PULTCOMPRA   NUMERIC(15,4),
  PRECIOVENTA  NUMERIC(15,4),
  IVA          SMALLINT,
  RAEE         CHAR(1),
  SIGAUS       CHAR(1),
  PRIMARY KEY (CODIGO, ALMACEN)
)
;
-- Work orders.
CREATE TABLE Y000O (
  AUTOI        INTEGER NOT NULL PRIMARY KEY,
  CLIENTE      VARCHAR(10),
  BARCO        VARCHAR(10),
  DESCRIPCION  VARCHAR(200),
  FECHA        DATE,
  ESTADO       VARCHAR(10)
)
;
-- Technicians.
CREATE TABLE Y0010 (
  CODIGO    VARCHAR(10) NOT NULL PRIMARY KEY,
  NOMBRE    VARCHAR(60),
  TIPOHORA  VARCHAR(20),
  ACTIVO    CHAR(1) DEFAULT 'S'
)
;
-- Order lines. MIDAUTOI is the chapter (a line of the work order that groups others), ORDENA
-- the position within it.
CREATE TABLE Y000Y (
  AUTOI           INTEGER NOT NULL PRIMARY KEY,
  MIDAUTOI        INTEGER,
  ORDENA          INTEGER,
  OTAUTOI         INTEGER,
  ARTICULO        VARCHAR(20),
  ALMACEN         CHAR(2),
  DESCRIPCION     VARCHAR(200),
  DESCRIPIDIOMA   VARCHAR(200),
  MO              CHAR(1),
  FECHAS          CHAR(1),
  ABONO           CHAR(1),
  OT              CHAR(1),
  COMODIN         CHAR(1),
  DTO             NUMERIC(9,4),
  DTO_PLUS        NUMERIC(9,4),
  IMPORTEDTO      NUMERIC(15,4),
  CANT_ABONO      NUMERIC(15,4),
  IMP_IVA_FAC     NUMERIC(15,4),
  INC_URGENTE     NUMERIC(15,4),
  IMPPRESUP       NUMERIC(15,4),
  FECHADOCUMENTO  DATE,
  FECHA_NEW       TIMESTAMP,
  CANTIDAD        NUMERIC(15,4),
  PRECIO          NUMERIC(15,4),
  IMPORTE         NUMERIC(15,4),
  FACTURAR        NUMERIC(15,4),
  PRECIOCONIVA    NUMERIC(15,4),
  IMPORTECONIVA   NUMERIC(15,4),
  TOTALLINEA      NUMERIC(15,4),
  IMPORTEIVA      NUMERIC(15,4),
  CANT_FAC        NUMERIC(15,4),
  IMP_FAC         NUMERIC(15,4),
  IMPORTECOSTE    NUMERIC(15,4),
  COSTE           NUMERIC(15,4),
  TIPOIVA         SMALLINT,
  IVAPORCIEN      NUMERIC(5,2),
  PROVEEDOR       VARCHAR(10),
  RAEE            CHAR(1),
  SIGAUS          CHAR(1),
  CLIENTE         VARCHAR(10)
)
;
-- VAT rates. IVACOMUNITARIO 'T' marks intra-community VAT (charged at 0 %).
CREATE TABLE Y00IV (
  CODIGO          SMALLINT NOT NULL PRIMARY KEY,
  DESCRIPCION     VARCHAR(40),
  PORIVA          NUMERIC(5,2),
  IVACOMUNITARIO  CHAR(1)
)
;
-- Company settings, one row. IVAEXENTO is the VAT code used for exempt clients.
CREATE TABLE Y0008 (
  EMPRESA    VARCHAR(60),
  IVAEXENTO  SMALLINT
)
;
-- Time entries of technicians on work orders.
CREATE TABLE ENXPARTE (
  AUTOI         INTEGER NOT NULL PRIMARY KEY,
  OTAUTOI       INTEGER,
  TECNICO       VARCHAR(10),
  FECHA         DATE,
  HORAINICIO    TIME,
  HORAFIN       TIME,
  HORAINI_HHMM  CHAR(4),
  HORAFIN_HHMM  CHAR(4),
  HORAS         TIME,
  HORAS_HHMM    CHAR(4),
  HORASDEC      NUMERIC(9,4),
  HRNOPROD      CHAR(4),
  THRNOPROD     SMALLINT,
  TIPOHORA      VARCHAR(20),
  PRECIOHORA    NUMERIC(15,4),
  NOTAS         VARCHAR(1000)
)
;
-- Photos of time entries.
CREATE TABLE ENXPRFOTO (
  AUTOI          INTEGER NOT NULL PRIMARY KEY,
  PARTE          INTEGER NOT NULL,
  FECHA          DATE,
  OBSERVACIONES  VARCHAR(250),
  FOTO           BLOB SUB_TYPE 0
)
;
