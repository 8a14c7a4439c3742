// Search-list test library: loads only with qk_search_dep.so (exporting
// qk_search_dep_value) in its own folder.
extern "C" int qk_search_dep_value();
extern "C" __attribute__((visibility("default"))) int qk_search_needs_dep_value() { return qk_search_dep_value(); }
