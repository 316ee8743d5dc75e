# Shortens ctest's output: drops the start line and the result line of every passing test; failures,
# their output and the summary stay.
/^ +Start +[0-9]+: / { next }
/Test +#[0-9]+: .* +Passed +[0-9.]+ sec$/ { next }
{ print; fflush() }
