#include "config/yaml_limits.hpp"

#include <vector>

#include <fmt/format.h>

namespace brisvane::config {

namespace {

struct Walk {
  size_t nodes = 0;
  size_t maxNodes = 0;
  std::vector<YAML::Node> path;  // the containers from the root down to the current node
};

// A walk that went too far or too deep is most often going round a cycle: name that instead.
// Only done once a limit is hit, so the ordinary walk stays linear.
Error cycle_or(const Walk& w, Error otherwise) {
  for (size_t j = 1; j < w.path.size(); ++j) {
    for (size_t i = 0; i < j; ++i) {
      if (w.path[i].is(w.path[j])) {
        return Error(fmt::format("line {}: a YAML alias refers to a node that contains it",
                                 w.path[i].Mark().line + 1),
                     ErrorKind::parse);
      }
    }
  }
  return otherwise;
}

Status walk(const YAML::Node& n, Walk& w) {
  if (++w.nodes > w.maxNodes) {
    return cycle_or(w, Error(fmt::format("YAML aliases expand to more than {} nodes", w.maxNodes),
                             ErrorKind::parse));
  }
  if (!n.IsMap() && !n.IsSequence()) return ok();
  w.path.push_back(n);
  if (w.path.size() > static_cast<size_t>(kMaxYamlDepth)) {
    return cycle_or(
        w, Error(fmt::format("YAML nested deeper than the limit of {} levels", kMaxYamlDepth),
                 ErrorKind::parse));
  }
  if (n.IsSequence()) {
    for (const YAML::Node& e : n) BV_TRY(walk(e, w), "");
  } else {
    for (const auto& kv : n) {
      BV_TRY(walk(kv.first, w), "");
      BV_TRY(walk(kv.second, w), "");
    }
  }
  w.path.pop_back();
  return ok();
}

}  // namespace

size_t MaxYamlNodes(size_t textBytes) {
  return 10000 + 16 * textBytes;
}

Status CheckYamlAliases(const YAML::Node& root, size_t textBytes) {
  Walk w;
  w.maxNodes = MaxYamlNodes(textBytes);
  try {
    return walk(root, w);
  } catch (const YAML::Exception& ex) {
    return Error(ex.what(), ErrorKind::parse);
  }
}

}  // namespace brisvane::config
