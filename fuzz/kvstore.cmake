korvo_fuzz(kvstore_fuzz SOURCES kvstore_fuzz.cpp DEPS korvo_kvstore_memfs)
