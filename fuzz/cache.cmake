korvo_fuzz(record_fuzz SOURCES record_fuzz.cpp DEPS korvo_cache)
