# The web console's build output (console/dist) is carried inside the server.
# With LOOMWRIGHT_BUILD_CONSOLE on, npm installs and builds the console whenever
# its sources change; with it off, whatever console/dist holds is embedded (an
# absent directory embeds nothing).
set(lw_console_dir ${CMAKE_SOURCE_DIR}/console)
set(lw_console_stamp)

if(LOOMWRIGHT_BUILD_CONSOLE)
  find_program(LW_NPM npm REQUIRED)
  file(GLOB_RECURSE lw_console_sources CONFIGURE_DEPENDS
    ${lw_console_dir}/src/*
    ${lw_console_dir}/public/*)
  list(APPEND lw_console_sources
    ${lw_console_dir}/index.html
    ${lw_console_dir}/package.json
    ${lw_console_dir}/package-lock.json
    ${lw_console_dir}/tsconfig.json
    ${lw_console_dir}/vite.config.ts
    ${lw_console_dir}/scripts/embed-build.sh)
  set(lw_console_stamp ${CMAKE_CURRENT_BINARY_DIR}/console_dist.stamp)
  add_custom_command(
    OUTPUT ${lw_console_stamp}
    COMMAND bash ${lw_console_dir}/scripts/embed-build.sh
    COMMAND ${CMAKE_COMMAND} -E touch ${lw_console_stamp}
    DEPENDS ${lw_console_sources}
    WORKING_DIRECTORY ${lw_console_dir}
    COMMENT "Building the web console"
    VERBATIM)
endif()

lw_embed(lw_console_assets DIR ${lw_console_dir}/dist
  SYMBOL scheduler::assets::embedded_files
  DEPENDS ${lw_console_stamp})
set(LW_CONSOLE_LIB lw_console_assets)
