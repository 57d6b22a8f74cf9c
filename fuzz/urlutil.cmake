korvo_fuzz(normalize_fuzz SOURCES normalize_fuzz.cpp DEPS korvo_urlutil)
korvo_fuzz(ipaddr_fuzz SOURCES ipaddr_fuzz.cpp DEPS korvo_urlutil)
