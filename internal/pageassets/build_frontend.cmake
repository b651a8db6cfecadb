# Runs the page build into DIST; called by the build with NPM, FRONTEND,
# DIST, MODULE_PATH and STAMP set.
if(NOT EXISTS "${FRONTEND}/node_modules")
  message(FATAL_ERROR "frontend/node_modules is missing: run `npm ci` in ${FRONTEND} "
                      "(scripts/setup.sh does)")
endif()
set(ENV{QV_MODULE_PATH} "${MODULE_PATH}")
set(ENV{QV_VITE_CACHE_DIR} "${DIST}-vite-cache")
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${DIST}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${FRONTEND}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build failed (npm run build: ${rc})")
endif()
file(TOUCH "${STAMP}")
