// Benchmarks (being written).
