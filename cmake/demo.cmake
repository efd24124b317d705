# Converts a scratch copy of the sample data file, as a user would, and says where the results are.
# Run as: cmake -DTOOL=<orvane-upgrade> -DSAMPLE=<sample.ov> -DDIR=<scratch directory> -P demo.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
file(COPY "${SAMPLE}" DESTINATION "${DIR}")
get_filename_component(name "${SAMPLE}" NAME)
message(STATUS "Converting a copy of ${SAMPLE} in ${DIR}:")
execute_process(COMMAND "${TOOL}" "${name}" WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE status)
message(STATUS "Exit status ${status}. Converted file: ${DIR}/${name}; original kept as ${DIR}/$$backup.ov")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The sample did not convert cleanly.")
endif()
