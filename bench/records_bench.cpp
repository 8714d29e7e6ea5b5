// The state.json reader must keep up with a general-purpose DOM parse of the same bytes; write_atomic
// pays two fsyncs per call and this shows what that costs on the machine at hand.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "config/ids.hpp"
#include "config/records.hpp"
#include "config/storage.hpp"

namespace {

using namespace sarovel::config;

// A registry close to STATE_FILE_LIMIT: 128 instances and enough audit entries to fill 2 MiB.
const std::string& state_text() {
  // Built once on first use and shared by both readers, so building the text is outside every
  // timed loop.
  static const std::string text = [] {
    Disk disk;
    for (int i = 0; i < 128; ++i) {
      Instance inst;
      inst.id = Uuid::random_v4();
      inst.request_id = Uuid::random_v4();
      inst.created_at = now_rfc3339();
      inst.revision = 3;
      inst.settings = Settings{"Community server " + std::to_string(i), "eu-west", true, 100, 4096, true};
      inst.ports = Ports{static_cast<std::uint16_t>(10000 + i), static_cast<std::uint16_t>(20000 + i),
                         static_cast<std::uint16_t>(30000 + i), static_cast<std::uint16_t>(40000 + i * 100),
                         static_cast<std::uint16_t>(40099 + i * 100)};
      inst.release = sha256_hex(std::to_string(i));
      disk.instances[inst.id] = inst;
    }
    std::string out;
    // Audit entries point at the first instance of the map, so their optional ids resolve to a
    // stored instance.
    const auto first = disk.instances.begin()->first;
    // Each pass adds 100 audit entries and serializes again; the last text still within
    // STATE_FILE_LIMIT is kept, so the result lies at most one pass of entries below the limit.
    while (true) {
      for (int k = 0; k < 100; ++k) {
        // Of each 100 entries, 34 (k divisible by 3) are "owner-code-read" and the rest "start";
        // 20 (k divisible by 5) carry no instance id.
        disk.audit.push_back(Audit{now_rfc3339(), k % 3 ? "start" : "owner-code-read",
                                   k % 5 ? std::optional<Uuid>(first) : std::nullopt, "requested"});
      }
      std::string candidate = serialize_disk(disk);
      if (candidate.size() > STATE_FILE_LIMIT) break;
      out = std::move(candidate);
    }
    return out;
  }();
  return text;
}

void BM_RecordReader(benchmark::State& state) {
  const std::string& text = state_text();
  for (auto _ : state) {
    Disk disk = deserialize_disk(text);
    benchmark::DoNotOptimize(disk);
  }
  // Reporting bytes per iteration lets the output show throughput comparable with BM_DomParse on
  // the same text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RecordReader)->Unit(benchmark::kMillisecond);

void BM_DomParse(benchmark::State& state) {
  const std::string& text = state_text();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond);

void BM_WriteAtomic(benchmark::State& state) {
  // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "sarovel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = pattern;
  // The size comes from the Arg list below: 1 KiB, 64 KiB or 2 MiB of 'x'.
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  // Every iteration replaces the same state.json, so the directory holds one file throughout.
  for (auto _ : state) write_atomic(dir / "state.json", bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteAtomic)->Arg(1024)->Arg(64 * 1024)->Arg(2 * 1024 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
