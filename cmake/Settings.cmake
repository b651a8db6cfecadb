# Built-in configuration. Defaults are the production values; the end-to-end
# build overrides them with loopback addresses and build-generated keys.
set(QV_MODULE_PATH "github.com/ostrevale/quorvantide" CACHE STRING
    "Module path that enters the page binding identifiers")
set(QV_VERSION "0.1.0" CACHE STRING "Program version text")
