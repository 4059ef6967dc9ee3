// Helpers of the shell tests: the test-class registry behind the one test
// program, standard-error capture, loopback TCP clients and a gate on the
// fake device library.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <string>

// ---- Test classes --------------------------------------------------------
// shell_tests <Class> [QtTest arguments]: runs one registered class. ctest
// starts each test that runs the manager in a process of its own, because
// the manager runs once per process.
using TestFactory = std::function<QObject*()>;
bool registerTestClass(const char* name, TestFactory factory);
#define SHELL_TEST_CLASS(Class)         \
  static const bool registered##Class = \
      registerTestClass(#Class, [] { return static_cast<QObject*>(new Class); })

// ---- Standard error ------------------------------------------------------
// Redirects file descriptor 2 (where trace lines go) into a temporary file
// for the object's life; Text() reads what was written so far.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Text() const;

 private:
  int savedFd_ = -1;
  std::string path_;
};

// ---- Loopback TCP ----------------------------------------------------------
// The port the manager of this test process listens on: a free one, chosen
// by main and given to the manager (never the default, which a program of
// this machine may serve).
extern int testHostPort;
// A connected socket to 127.0.0.1:port, or -1 (refused or no answer in 2 s).
int connectLoopback(int port);
// True when a connection to the port is accepted by the kernel.
bool portAccepts(int port);
// Waits up to timeoutMs for the peer to close: true on end of stream.
bool waitForPeerClose(int fd, int timeoutMs);
void closeSocket(int fd);

// ---- Gated device library ---------------------------------------------------
// Installs the fake device library (support/fakedevlib.h) with its handheld
// and DAQX endpoint attached. Exclusive access waits until
// releaseExclusiveGate() (or 10 s), so a test can watch the dialog while
// daqOpen runs.
void installGatedLibrary();
void releaseExclusiveGate();
// Number of exclusive-access requests seen (the worker is inside daqOpen
// once this is above 0).
int exclusiveRequests();
