korvo_fuzz(policy_fuzz SOURCES policy_fuzz.cpp DEPS korvo_policy)
