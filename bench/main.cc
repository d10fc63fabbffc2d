// Entry point of harrowd_bench.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
