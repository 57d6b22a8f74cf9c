korvo_fuzz(metrics_fuzz SOURCES metrics_fuzz.cpp DEPS korvo_metrics)
