# Built-in configuration. Defaults are the production values; a build for
# the end-to-end tests (QV_TRUST_PROFILE=loopback) points the addresses at
# 127.0.0.1 and uses a key pair that the build generates in its own folder.
# No private key is ever committed.

set(QV_MODULE_PATH "github.com/ostrevale/quorvantide" CACHE STRING
    "Module path that enters the page binding identifiers")
set(QV_VERSION "0.1.0" CACHE STRING "Program version text")
set(QV_WINDOWS_VERSION "10.0.22631" CACHE STRING
    "Windows version (major.minor.build) the self-update reports as the running system's")
set(QV_TRUST_PROFILE "production" CACHE STRING "production or loopback")

if(QV_TRUST_PROFILE STREQUAL "loopback")
  set(keydir ${PROJECT_BINARY_DIR}/trust-keys)
  file(MAKE_DIRECTORY ${keydir})
  foreach(name product-catalog release release-legacy)
    if(NOT EXISTS ${keydir}/${name}.key)
      execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${keydir}/${name}.key
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot generate the ${name} test key")
      endif()
    endif()
    execute_process(COMMAND openssl pkey -in ${keydir}/${name}.key -pubout
                    OUTPUT_VARIABLE pem OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" lines "${pem}")
    list(GET lines 1 body)
    set(QV_${name}_PEM_BODY "${body}")
  endforeach()
  # The OpenSSH form of the product catalog key: its blob is the key type
  # name and the 32 raw key bytes, each with a 32-bit length.
  execute_process(COMMAND sh -c
    "openssl pkey -in '${keydir}/product-catalog.key' -pubout -outform DER | tail -c 32 | \
     { printf '\\000\\000\\000\\013ssh-ed25519\\000\\000\\000\\040'; cat; } | base64 -w0"
    OUTPUT_VARIABLE ssh_blob OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QV_PRODUCT_CATALOG_KEY_LINE "ssh-ed25519 ${ssh_blob}")
  set(QV_PRODUCTION_CATALOG_PEM_BODY "${QV_release_PEM_BODY}")
  set(QV_LEGACY_CATALOG_PEM_BODY "${QV_release-legacy_PEM_BODY}")
  set(QV_RELEASE_BASE_URL "https://127.0.0.1:8443")
  set(QV_PRODUCT_CATALOG_URL "https://127.0.0.1:8444/product-catalog")
  set(QV_MAKER_DOMAIN "ostrevale.com")
else()
  set(QV_PRODUCT_CATALOG_KEY_LINE
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILJ0oef2Qv8ZaHOO5agfPuUusyWzS/uvTIrBb8QPjb1M")
  set(QV_PRODUCTION_CATALOG_PEM_BODY "MCowBQYDK2VwAyEAU8mAL90Ph0R7SkNC+a3n45APgsf9Au5obd4ElXbLpt8=")
  set(QV_LEGACY_CATALOG_PEM_BODY "MCowBQYDK2VwAyEAtRpHDOXHrin4A53+wRBPf1N7Nvkkuz5EtpW0kwSnRVk=")
  set(QV_RELEASE_BASE_URL "https://releases.ostrevale.com")
  set(QV_PRODUCT_CATALOG_URL "https://catalog.ostrevale.com/product-catalog")
  set(QV_MAKER_DOMAIN "ostrevale.com")
endif()
