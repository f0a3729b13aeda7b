// Items per second through a bounded channel between two threads.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/channel.hpp"

namespace {

void BM_ChannelTwoThreads(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int kBatch = 100000;
  for (auto _ : state) {
    auto [tx, rx] = velto::base::make_channel<int>(capacity);
    // The sender is moved into the producer thread, so this scope keeps only the receiver; the
    // loop below stops once recv() yields an empty value.
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kBatch; ++i) (void)tx.send(i);
    });
    long sum = 0;
    while (auto v = rx.recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  // Each iteration moves kBatch items, so 10 iterations report 1,000,000.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelTwoThreads)->Arg(24)->Arg(512)->UseRealTime();

}  // namespace
