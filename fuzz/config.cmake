korvo_fuzz(config_fuzz SOURCES config_fuzz.cpp DEPS korvo_config)
