// Compiles the tests' shared header set once.
