#pragma once
// The fuzz targets: each takes one input, runs it through our own decoder or parser, and
// aborts when an invariant breaks (a round trip that does not come back, an exception that
// escaped). The same functions serve libFuzzer and the regression test over the kept inputs.

#include <span>
#include <string_view>

namespace brisvane::fuzz {

using TargetFn = void (*)(std::string_view data);

struct Target {
  std::string_view name;  // also the folder of its inputs under tests/fuzz/corpus
  TargetFn Run;
};

void BackendAnswers(std::string_view data);
void FailedRowFile(std::string_view data);
void TokenFile(std::string_view data);
void ConfigFile(std::string_view data);
void MappingFile(std::string_view data);
void DataUrl(std::string_view data);
void TimeForms(std::string_view data);
void ConnectionString(std::string_view data);
void Windows1252(std::string_view data);

std::span<const Target> AllTargets();

// Points HOME at a private scratch folder once per process, for the targets that go through
// files in the agent's folder.
void UseScratchHome();

// Ends the process with a message when `ok` is false: libFuzzer keeps the input.
void Check(bool ok, std::string_view what);

}  // namespace brisvane::fuzz
