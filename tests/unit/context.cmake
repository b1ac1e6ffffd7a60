kiv_test(unit_context
  SOURCES context_grants_test.cpp context_assets_test.cpp context_app_test.cpp context_embedder_test.cpp
  DEPS kiv_context kiv_assets kiv_embedder)
