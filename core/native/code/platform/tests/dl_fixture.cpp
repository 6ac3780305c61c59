// A small shared library for the loader tests.
extern "C" int qm_fixture_answer() { return 42; }
