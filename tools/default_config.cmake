# Writes virlop.cfg holding "-" when there is none yet.
get_filename_component(dir ${CONFIG} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
if(NOT EXISTS ${CONFIG})
  file(WRITE ${CONFIG} "-\n")
endif()
