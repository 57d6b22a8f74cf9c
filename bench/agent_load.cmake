# The whole agent under policy load (bench/agent_load.sh): the load generator, a responder that
# does nothing (the machine's ceiling) and stand-ins for the reputation service and DNS.
add_executable(policy_load ${CMAKE_CURRENT_SOURCE_DIR}/policy_load.cpp)
target_link_libraries(policy_load PRIVATE Threads::Threads korvo_checker)
add_executable(null_policy ${CMAKE_CURRENT_SOURCE_DIR}/null_policy.cpp)
add_executable(policy_standins ${CMAKE_CURRENT_SOURCE_DIR}/policy_standins.cpp)
target_link_libraries(policy_standins PRIVATE korvo_testing)
# Requests that all wait at once while the reputation service hangs (bench/hang_flood.sh).
add_executable(flood_load ${CMAKE_CURRENT_SOURCE_DIR}/flood_load.cpp)
