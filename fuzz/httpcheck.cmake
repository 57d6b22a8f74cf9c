korvo_fuzz(httpcheck_fuzz SOURCES httpcheck_fuzz.cpp DEPS korvo_httpcheck korvo_cache)
