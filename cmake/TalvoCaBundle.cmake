# The public root certificates that the sign-in's requests trust, built into
# the program from the build machine's CA bundle (never read at run time).
# Sets TALVO_GENERATED_CA_SOURCE.
set(TALVO_GENERATED_CA_SOURCE "")
