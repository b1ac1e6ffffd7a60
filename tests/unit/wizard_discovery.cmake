# The wizard's installation search, discovery reply, setup status judgement
# and terminal checks, without children.
kiv_test(unit_wizard_discovery
  SOURCES wizard_discovery_search_test.cpp wizard_discovery_texts_test.cpp
  DEPS kiv_wizard)
