# Where `cmake --install` puts the tunnel helper, the installer that lays its set-user-ID copy,
# and the polkit action that lets the installer run as root. The application and the installer
# are compiled with the same paths, so neither reads a path at run time.
include(GNUInstallDirs)
set(HV_HELPER_NAME halvlink)
# The shipped helper and the installer beside it; neither is set-user-ID.
set(HV_HELPER_RES_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/ostrelle)
set(HV_HELPER_INSTALLER ${HV_HELPER_RES_DIR}/halvlink-install)
# The set-user-ID copy, in a root-owned folder of its own.
set(HV_HELPER_EGG_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/ostrelle/helper)
# polkit reads actions from this folder only, whatever the prefix.
set(HV_POLKIT_ACTIONS_DIR /usr/share/polkit-1/actions)
set(HV_HELPER_ACTION_ID org.ostrelle.client.install-helper)

# Tests build the installer a second time for a prefix of their own in the build tree.
set(HV_TEST_EGG_PREFIX ${CMAKE_BINARY_DIR}/tests/egg_prefix)
set(HV_TEST_HELPER_RES_DIR ${HV_TEST_EGG_PREFIX}/libexec)
set(HV_TEST_HELPER_EGG_DIR ${HV_TEST_EGG_PREFIX}/helper)
