// Search-list test library: the dependency of needs_dep.
extern "C" __attribute__((visibility("default"))) int qk_search_dep_value() { return 42; }
