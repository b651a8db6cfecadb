# The release key of the program's own channel on a test machine: a key
# pair the build generates in its own folder (never committed), for the
# test-only builds of the window module and the updater that trust it in
# place of the production key, and for the test that signs releases with it.
#   QV_TESTMACHINE_CHANNEL_PEM_BODY  the public key's PEM body
#   QV_TESTMACHINE_CHANNEL_SEED_HEX  the private key's 32-byte seed, hex
set(qv_testmachine_key ${PROJECT_BINARY_DIR}/testmachine-keys/channel.key)
if(NOT EXISTS ${qv_testmachine_key})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/testmachine-keys)
  execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${qv_testmachine_key} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot generate the test machine's channel key")
  endif()
endif()
execute_process(COMMAND openssl pkey -in ${qv_testmachine_key} -pubout
                OUTPUT_VARIABLE qv_pem OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "\n" ";" qv_lines "${qv_pem}")
list(GET qv_lines 1 QV_TESTMACHINE_CHANNEL_PEM_BODY)
# The PKCS #8 form of an Ed25519 key ends with its 32-byte seed.
execute_process(COMMAND sh -c "openssl pkey -in '${qv_testmachine_key}' -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \\n'"
                OUTPUT_VARIABLE QV_TESTMACHINE_CHANNEL_SEED_HEX OUTPUT_STRIP_TRAILING_WHITESPACE)
string(LENGTH "${QV_TESTMACHINE_CHANNEL_SEED_HEX}" qv_seed_length)
if(NOT qv_seed_length EQUAL 64)
  message(FATAL_ERROR "the test machine's channel key has no 32-byte seed")
endif()
