# The platform origin is a build setting, never an option or an environment variable.
# The development preset names a reserved test host and trusts a CA generated into the build tree.
set(SAROVEL_PLATFORM_ORIGIN "" CACHE STRING "https:// origin of the platform (host only, no port or path)")
set(SAROVEL_PLATFORM_CA_FILE "" CACHE FILEPATH "PEM bundle of the certificates trusted for the platform origin")
option(SAROVEL_DEV_PLATFORM "Use the local test platform (reserved test host, CA generated in the build tree)" OFF)
