#pragma once
// Registers the program's windows with the window factory: the login window on the session's
// login model, the tools window, the preferences, and the services window.
void hvx_register_app_windows();
