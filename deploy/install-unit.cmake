# Run by `cmake --install`: writes the systemd unit for the prefix in force at install time
# (`cmake --install --prefix` may differ from the configured one), so that ExecStart names the
# binary where it lands, and installs it. The caller sets ORVANEL_UNIT_TEMPLATE,
# ORVANEL_UNIT_STAGING, ORVANEL_BINDIR, ORVANEL_DOCDIR and ORVANEL_SYSTEMD_UNIT_DIR.

function(orvanel_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

orvanel_full_path(CMAKE_INSTALL_FULL_BINDIR "${ORVANEL_BINDIR}")
orvanel_full_path(ORVANEL_FULL_DOCDIR "${ORVANEL_DOCDIR}")
orvanel_full_path(_orvanel_unit_dir "${ORVANEL_SYSTEMD_UNIT_DIR}")

# One staging folder per destination, so that installs from one build tree to different
# places at the same time do not overwrite each other's unit.
string(MD5 _orvanel_tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(_orvanel_staged "${ORVANEL_UNIT_STAGING}/${_orvanel_tag}/orvanel-sim.service")
configure_file("${ORVANEL_UNIT_TEMPLATE}" "${_orvanel_staged}" @ONLY)
file(INSTALL DESTINATION "${_orvanel_unit_dir}" TYPE FILE FILES "${_orvanel_staged}")
file(REMOVE_RECURSE "${ORVANEL_UNIT_STAGING}/${_orvanel_tag}")
