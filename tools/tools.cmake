# The built-in demo disc, made by mkdemodisc next to the executables, where
# the virtual PC looks for it (build/demo/demo.cue).
set(DEMO_DISC_DIR ${CMAKE_BINARY_DIR}/demo)
add_custom_command(
  OUTPUT ${DEMO_DISC_DIR}/demo.cue ${DEMO_DISC_DIR}/demo.bin
  COMMAND mkdemodisc ${DEMO_DISC_DIR}
  DEPENDS mkdemodisc
  COMMENT "Making the demo disc")
add_custom_target(demo_disc ALL DEPENDS ${DEMO_DISC_DIR}/demo.cue ${DEMO_DISC_DIR}/demo.bin)
add_dependencies(vessiko demo_disc)
target_compile_definitions(vpc PRIVATE VPC_DEMO_CUE="${DEMO_DISC_DIR}/demo.cue")
