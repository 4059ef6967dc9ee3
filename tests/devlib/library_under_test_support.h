// Which device library the tests of this folder check.
//
// The library under test is the file XELB_LIB named when this test program
// started, or, without XELB_LIB, the simulated libxelb.so built beside the
// program. The contract tests (LibraryContract.*) run against any library;
// the simulator's own tests need the built simulator and its XELBSIM_*
// settings and skip against anything else.
#pragma once

#include <string>

// XELB_LIB as this program found it at start ("" when unset or empty). The
// fixtures change XELB_LIB while they run; this copy keeps what was asked for.
const std::string& libraryUnderTestSetting();
// The library file the contract tests load: XELB_LIB when set, else
// libxelb.so in this program's directory.
std::string libraryUnderTestFile();
// Whether the library under test is the simulator built beside this program:
// XELB_LIB unset, or naming that same file (also through another path).
bool libraryUnderTestIsBuiltSimulator();
// Why a simulator test does not run against the library under test.
std::string simulatorOnlyReason();
// Whether the file is mapped into this process, compared by its real path.
// False for a name without a '/' (a search of the library path).
bool fileIsLoaded(const std::string& file);
