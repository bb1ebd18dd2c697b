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

# Tests build the installer a second time for a prefix of their own, one per build tree. It lies
# outside the checkout, below a root-owned folder that every account may pass through: a test
# runs the application as another account, which cannot enter a home of mode 0700 to reach the
# set-user-ID copy, and only root may create folders there, so no account can plant one.
string(SHA1 hv_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${hv_tree_hash}" 0 12 hv_tree_hash)
set(HV_TEST_EGG_PREFIX /var/lib/ostrelle-tests/${hv_tree_hash}/egg_prefix)
set(HV_TEST_HELPER_RES_DIR ${HV_TEST_EGG_PREFIX}/libexec)
set(HV_TEST_HELPER_EGG_DIR ${HV_TEST_EGG_PREFIX}/helper)
