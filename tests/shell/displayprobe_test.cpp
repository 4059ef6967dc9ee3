// The display probes against sockets standing in for an X server and a
// Wayland compositor: a display that answers, one that does not, and texts
// that name none. The program's fallback to headless is exercised by the
// end-to-end tests.
#include "displayprobe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTest>
#include <cstddef>
#include <cstring>
#include <string>

#include "shell/shell_support.h"
#include "xelbdevmgrxapp.h"

namespace {

// A listening Unix socket at path ('@' first: abstract); -1 when it cannot
// be made.
int listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path[0] == '@') {
    address.sun_path[0] = '\0';
  }
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// An X display number whose abstract socket nobody holds.
int freeDisplayNumber() {
  for (int number = 4000 + getpid() % 1000;; ++number) {
    const int fd = listenAt("@/tmp/.X11-unix/X" + std::to_string(number));
    if (fd >= 0) {
      close(fd);
      return number;
    }
  }
}

}  // namespace

class DisplayProbeTest : public QObject {
  Q_OBJECT

 private slots:
  void xDisplay() {
    const int number = freeDisplayNumber();
    const std::string display = ":" + std::to_string(number);
    QVERIFY(!XDisplayAnswers(display));
    const int server = listenAt("@/tmp/.X11-unix/X" + std::to_string(number));
    QVERIFY(server >= 0);
    QVERIFY(XDisplayAnswers(display));
    QVERIFY(XDisplayAnswers(display + ".0"));
    QVERIFY(XDisplayAnswers("unix" + display));
    close(server);
    QVERIFY(!XDisplayAnswers(display));
  }

  void textsThatNameNoDisplay_data() {
    QTest::addColumn<QString>("display");
    QTest::newRow("empty") << "";
    QTest::newRow("no colon") << "localhost";
    QTest::newRow("no number") << ":";
    QTest::newRow("letters") << ":x";
    QTest::newRow("a host that does not resolve") << "nonexistent.invalid:0";
  }
  void textsThatNameNoDisplay() {
    QFETCH(QString, display);
    QVERIFY(!XDisplayAnswers(display.toStdString()));
  }

  void waylandDisplay() {
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    const std::string dir = runtime.path().toStdString();
    QVERIFY(!WaylandDisplayAnswers("wayland-7", dir));
    const int compositor = listenAt(dir + "/wayland-7");
    QVERIFY(compositor >= 0);
    QVERIFY(WaylandDisplayAnswers("wayland-7", dir));
    QVERIFY(WaylandDisplayAnswers(dir + "/wayland-7", ""));  // a path in full
    QVERIFY(!WaylandDisplayAnswers("wayland-7", ""));        // no folder to look in
    QVERIFY(!WaylandDisplayAnswers("", dir));
    close(compositor);
    QVERIFY(!WaylandDisplayAnswers("wayland-7", dir));  // the socket file stays, nobody answers
  }

  // Either display answering is enough; the line names what was set.
  void namedDisplays() {
    QTemporaryDir runtime;
    const std::string dir = runtime.path().toStdString();
    const int compositor = listenAt(dir + "/wayland-1");
    QVERIFY(compositor >= 0);
    const std::string x = ":" + std::to_string(freeDisplayNumber());
    QVERIFY(CAppProcess::NamedDisplayAnswers(x.c_str(), "wayland-1", dir.c_str()));
    QVERIFY(!CAppProcess::NamedDisplayAnswers(x.c_str(), "wayland-2", dir.c_str()));
    QVERIFY(!CAppProcess::NamedDisplayAnswers(x.c_str(), nullptr, dir.c_str()));
    close(compositor);
    QCOMPARE(CAppProcess::UnreachableDisplayText(":5", "wayland-2"),
             std::string("xelbdevmgrx: no display answers at WAYLAND_DISPLAY=wayland-2 nor "
                         "DISPLAY=:5: running headless (no dialog, no tray icon); unset them or "
                         "give --headless to start headless without this line.\n"));
    QCOMPARE(CAppProcess::UnreachableDisplayText(":5", nullptr),
             std::string("xelbdevmgrx: no display answers at DISPLAY=:5: running headless (no "
                         "dialog, no tray icon); unset it or give --headless to start headless "
                         "without this line.\n"));
  }
};

SHELL_TEST_CLASS(DisplayProbeTest);

#include "displayprobe_test.moc"
