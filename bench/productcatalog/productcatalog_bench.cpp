// Verifying and validating a 1 MiB product catalog (signed pointer, digest,
// schema, every rule) against a plain nlohmann parse of the same bytes, in
// the same run. Prints the ratio of the two mean times; target: at most 1.3;
// exits 1 above it.
//
//   bench/productcatalog/run.sh [--benchmark_min_time=2]   (5 repetitions in turns: the
//   ratio of their medians)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "seam/productcatalog/productcatalog.h"
#include "seam/productcatalog/testing/builders.h"
#include "bench/ratio_reporter.h"

namespace {

namespace pc = seam::productcatalog;
namespace pct = seam::productcatalog::testing;
using Json = pct::Json;

// 100 products with 32 detail blocks each, padded with paragraph text until
// the document is just under 1 MiB; every text is valid (mixed scripts).
std::string LargeCatalog() {
  const std::string words =
      "Zevko keeps every automation on schedule, même quand l'éditeur est fermé; 設定は自動で保存されます. ";
  Json catalog = pct::ValidCatalog(7);
  catalog["products"] = Json::array();
  for (int i = 0; i < 100; ++i) {
    Json product = pct::Product("product-" + std::to_string(i));
    Json details = Json::array();
    details.push_back(Json{{"type", "heading"}, {"text", "Section " + std::to_string(i)}});
    details.push_back(Json{{"type", "list"}, {"items", {"One thing", "Another thing", "A third thing"}}});
    details.push_back(Json{{"type", "fact"}, {"label", "Version"}, {"value", "1.2.3"}});
    details.push_back(Json{{"type", "action"}, {"action_id", "install"}});
    while (details.size() < 32) details.push_back(Json{{"type", "paragraph"}, {"text", ""}});
    product["details"] = details;
    catalog["products"].push_back(product);
  }
  // Grow the paragraphs evenly until the limit is reached.
  std::string text = pct::Text(catalog);
  std::size_t paragraph_chars = 0;
  while (true) {
    std::string paragraph;
    while (paragraph.size() < paragraph_chars) paragraph += words;
    paragraph.resize(paragraph_chars);
    while (!paragraph.empty() && (static_cast<unsigned char>(paragraph.back()) & 0xC0) == 0x80) paragraph.pop_back();
    if (!paragraph.empty() && static_cast<unsigned char>(paragraph.back()) >= 0xC0) paragraph.pop_back();
    while (!paragraph.empty() && paragraph.back() == ' ') paragraph.pop_back();
    Json next = catalog;
    for (auto& product : next["products"]) {
      for (auto& block : product["details"]) {
        if (block["type"] == "paragraph") block["text"] = paragraph.empty() ? "x" : paragraph;
      }
    }
    std::string candidate = pct::Text(next);
    if (candidate.size() > pc::maxCatalogBytes) break;
    text = std::move(candidate);
    paragraph_chars += 16;
  }
  return text;
}

struct Fixture {
  std::string catalog = LargeCatalog();
  pct::SigningKey key = pct::NewSigningKey();
  std::string pointer = pct::SignedPointer(catalog, 7, key);
  pc::TrustedKeys keys = key.Trusted();
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void PlainParse(benchmark::State& state) {
  const Fixture& f = Shared();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(f.catalog);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.catalog.size()));
}

void VerifyAndValidate(benchmark::State& state) {
  const Fixture& f = Shared();
  auto validator = pc::NewValidator({.Mode = "consumer", .ClientVersion = "0.40.0"});
  if (!validator) {
    state.SkipWithError(validator.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto pointer = pc::VerifySignedPointer(f.pointer, f.keys);
    auto catalog = validator->Load(f.catalog);
    if (!pointer || !catalog || !pointer->VerifyCatalog(f.catalog, *catalog)) {
      state.SkipWithError("the catalog did not verify");
      return;
    }
    benchmark::DoNotOptimize(catalog);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.catalog.size()));
}

}  // namespace

BENCHMARK(PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(VerifyAndValidate)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("catalog: %zu bytes, %zu pointer bytes\n", Shared().catalog.size(), Shared().pointer.size());
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int status = reporter.Verdict("ratio verify+validate / plain parse", "VerifyAndValidate", "PlainParse", 1.3);
  benchmark::Shutdown();
  return status;
}
