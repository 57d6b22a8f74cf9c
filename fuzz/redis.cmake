korvo_fuzz(redis_reply_fuzz SOURCES redis_reply_fuzz.cpp DEPS korvo_redis)
