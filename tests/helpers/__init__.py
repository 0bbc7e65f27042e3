"""Independent references and file builders shared by the tests and the benchmarks."""
