#pragma once
// Bounds on what YAML aliases can make of a small file. The reader shares an aliased node
// instead of copying it, so an alias inside its own anchor is a cycle and aliases of
// aliases multiply: any walk over such a document would never end or exhaust memory. Every
// YAML document we read is checked with this before anything else walks it.

#include <cstddef>

#include <yaml-cpp/yaml.h>

#include "core/error.hpp"

namespace brisvane::config {

// Deepest nesting of sequences and mappings, aliases followed.
constexpr int kMaxYamlDepth = 512;

// Fails (kind parse) when an alias refers to a node that contains it, when nesting goes
// deeper than kMaxYamlDepth, or when the document with its aliases expanded would hold more
// than MaxYamlNodes(textBytes) nodes.
Status CheckYamlAliases(const YAML::Node& root, size_t textBytes);

// 10,000 plus 16 per byte of the text: far above any plain document (every node takes at
// least a byte) and any sensible reuse of anchors, far below what a few nested aliases give.
size_t MaxYamlNodes(size_t textBytes);

}  // namespace brisvane::config
