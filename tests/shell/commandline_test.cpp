// The command line: every option and what it sets, every way a command line
// can be wrong and the line that says so, and the texts of --help and
// --version. The program's own answers (exit statuses, nothing started) are
// exercised by the end-to-end tests.
#include "commandline.h"

#include <QStringList>
#include <QTest>
#include <string>
#include <vector>

#include "device/xelblib.h"
#include "shell/shell_support.h"

// QtTest carries column values by meta type, so the enum has to be registered before addColumn,
// QFETCH and QTEST can use it as a column of its own. The macro belongs at global scope, outside
// the anonymous namespace and ahead of the first use.
Q_DECLARE_METATYPE(CommandLine::Action)

namespace {

// Turns a row's list into the parser's input, one string per argument in the same order and
// encoded as UTF-8. The program name is not part of the list: an empty list stands for a command
// line without options.
std::vector<std::string> toArguments(const QStringList& list) {
  std::vector<std::string> arguments;
  for (const QString& item : list) {
    arguments.push_back(item.toStdString());
  }
  return arguments;
}

// The usual text of an address of either family.
QString dotted(const GIPAddress& address) {
  return QString::fromStdString(GIPAddressText(address));
}

// The allow list as "network/prefix,...".
QString blocks(const std::vector<HostAddressBlock>& allow) {
  QStringList parts;
  for (const HostAddressBlock& block : allow) {
    parts << dotted(block.network) + QLatin1Char('/') + QString::number(block.prefix);
  }
  return parts.join(QLatin1Char(','));
}

}  // namespace

// Runs the parser over tables of command lines and compares the resulting fields or error text.
// QtTest finds the tests among the private slots and calls the slot named like a test plus "_data"
// first, then the test once per row, so the two names of a pair must change together. A row's
// words pass through toArguments into ParseCommandLine, and the addresses in the result come back
// as text through dotted and blocks. No state is kept in the class, so rows can be added or run
// alone.
class CommandLineTest : public QObject {
  Q_OBJECT

 private slots:
  // A row must stream its values in the order of these columns and with their types; QtTest stores
  // plain string literals as QString, which is why they fit the QString columns. A new column
  // means a new value in every row below.
  void acceptedLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("allow");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<bool>("headless");
    using A = CommandLine::Action;
    const QString every = QStringLiteral("0.0.0.0");
    // The defaults are those of a program without options.
    QTest::newRow("none") << QStringList{} << A::kRun << every << 38144 << "" << false << false;
    // For help and version the values after the action only fill the columns: acceptedLines
    // returns before it compares them.
    QTest::newRow("help") << QStringList{"--help"} << A::kHelp << every << 38144 << "" << false
                          << false;
    QTest::newRow("version") << QStringList{"--version"} << A::kVersion << every << 38144 << ""
                             << false << false;
    // The first of --help / --version ends the parse, as in GNU programs.
    QTest::newRow("help before a bad option")
        << QStringList{"--quiet", "--help", "--bogus"} << A::kHelp << every << 38144 << ""
        << false << false;
    // A long option may be shortened as far as it stays unique. "--vers" can only be --version,
    // while "--he" fits both --help and --headless and is listed in badLines_data as ambiguous.
    QTest::newRow("abbreviated") << QStringList{"--vers"} << A::kVersion << every << 38144 << ""
                                 << false << false;
    QTest::newRow("listen") << QStringList{"--listen", "127.0.0.1"} << A::kRun << "127.0.0.1"
                            << 38144 << "" << false << false;
    QTest::newRow("listen=") << QStringList{"--listen=192.168.7.250"} << A::kRun
                             << "192.168.7.250" << 38144 << "" << false << false;
    // A repeated --listen replaces the earlier address. --allow behaves differently: its
    // repetitions add up, as a later row shows.
    QTest::newRow("listen last wins")
        << QStringList{"--listen", "10.0.0.1", "--listen", "0.0.0.0"} << A::kRun << every << 38144
        << "" << false << false;
    QTest::newRow("port") << QStringList{"--port", "5000"} << A::kRun << every << 5000 << ""
                          << false << false;
    // This row and the next are the two ends of the accepted range; 0 and 65536, one step outside,
    // are in badLines_data.
    QTest::newRow("port 1") << QStringList{"--port=1"} << A::kRun << every << 1 << "" << false
                            << false;
    QTest::newRow("port 65535") << QStringList{"--port", "65535"} << A::kRun << every << 65535
                                << "" << false << false;
    // An address without a prefix length is stored as a block of exactly that address, hence the
    // /32.
    QTest::newRow("allow one address")
        << QStringList{"--allow", "127.0.0.1"} << A::kRun << every << 38144 << "127.0.0.1/32"
        << false << false;
    QTest::newRow("allow list")
        << QStringList{"--allow=127.0.0.1,192.168.7.0/24"} << A::kRun << every << 38144
        << "127.0.0.1/32,192.168.7.0/24" << false << false;
    // The bits below the prefix are cleared when the block is stored: /24 keeps the first three
    // fields, so the 9 becomes 0. Without that, the stored network would depend on which address
    // of the block was typed.
    QTest::newRow("allow host bits dropped")
        << QStringList{"--allow", "192.168.7.9/24"} << A::kRun << every << 38144
        << "192.168.7.0/24" << false << false;
    // A block with prefix 0 is an entry of its own, so the list holds one element here and is not
    // the empty list of a line without --allow.
    QTest::newRow("allow every address")
        << QStringList{"--allow", "0.0.0.0/0"} << A::kRun << every << 38144 << "0.0.0.0/0"
        << false << false;
    // The second --allow appends to the list, and the order of the command line is kept across
    // both.
    QTest::newRow("allow repeated adds")
        << QStringList{"--allow", "10.0.0.0/8", "--allow", "127.0.0.2"} << A::kRun << every
        << 38144 << "10.0.0.0/8,127.0.0.2/32" << false << false;
    QTest::newRow("quiet") << QStringList{"--quiet"} << A::kRun << every << 38144 << "" << true
                           << false;
    QTest::newRow("headless") << QStringList{"--headless"} << A::kRun << every << 38144 << ""
                              << false << true;
    QTest::newRow("all")
        << QStringList{"--headless", "--quiet", "--listen", "127.0.0.1", "--port", "40000",
                       "--allow", "127.0.0.0/8"}
        << A::kRun << "127.0.0.1" << 40000 << "127.0.0.0/8" << true << true;
    QTest::newRow("listen IPv6 loopback") << QStringList{"--listen", "::1"} << A::kRun << "::1"
                                          << 38144 << "" << false << false;
    QTest::newRow("listen dual stack") << QStringList{"--listen=::"} << A::kRun << "::" << 38144
                                       << "" << false << false;
    // The address is compared after parsing, so the long form comes back in the usual short one,
    // with the run of zero groups folded into "::".
    QTest::newRow("listen IPv6 long form")
        << QStringList{"--listen", "fe80:0:0:0:0:0:0:1"} << A::kRun << "fe80::1" << 38144 << ""
        << false << false;
    // One list may mix the families. A lone IPv6 address becomes a /128, the counterpart of /32
    // for IPv4.
    QTest::newRow("allow IPv6 and IPv4")
        << QStringList{"--allow", "::1,fd00::/8,10.0.0.0/8"} << A::kRun << every << 38144
        << "::1/128,fd00::/8,10.0.0.0/8" << false << false;
    // An IPv4-mapped block is stored as IPv4. The mapping takes the first 96 of the 128 bits, so
    // /120 leaves 120 - 96 = 24 bits of IPv4 prefix.
    QTest::newRow("allow mapped block is IPv4")
        << QStringList{"--allow", "::ffff:192.168.7.0/120"} << A::kRun << every << 38144
        << "192.168.7.0/24" << false << false;
  }
  // Belongs to acceptedLines_device, not to acceptedLines: QtTest strips only the final "_data" to
  // find the partner.
  void acceptedLines_device_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("device");
    // A null QString compares equal to an empty one, so this row expects an empty device name when
    // the option is absent.
    QTest::newRow("none") << QStringList{} << QString();
    // The name is one argument with blanks inside, as a shell passes a quoted word; it must arrive
    // whole and not be split.
    QTest::newRow("name with spaces") << QStringList{"--device", "Corvane SIM 2"}
                                      << QStringLiteral("Corvane SIM 2");
    QTest::newRow("device=") << QStringList{"--device=Bench 2"} << QStringLiteral("Bench 2");
    QTest::newRow("last wins") << QStringList{"--device", "A", "--device", "B"}
                               << QStringLiteral("B");
  }
  void acceptedLines_device() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, device);
    const CommandLine line = ParseCommandLine(toArguments(arguments));
    QCOMPARE(line.action, CommandLine::Action::kRun);
    QCOMPARE(QString::fromStdString(line.device), device);
  }
  // The error text has to be empty for help and version too, so it is compared before the early
  // return. The host settings matter only for a run.
  void acceptedLines() {
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Action, action);
    const CommandLine line = ParseCommandLine(toArguments(arguments));
    QCOMPARE(line.action, action);
    QCOMPARE(line.error, std::string());
    if (action != CommandLine::Action::kRun) {
      return;
    }
    QTEST(dotted(line.host.listenAddress), "listen");
    // QTEST demands the exact type of the column, which is int; the cast brings the port to that
    // type.
    QTEST(int(line.host.port), "port");
    QTEST(blocks(line.host.allow), "allow");
    QTEST(line.quiet, "quiet");
    QTEST(line.headless, "headless");
  }

  void badLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    // These endings begin with the quote that closes the offending value, so a row opens the quote
    // and supplies the value: "invalid port '0" + port reads "invalid port '0': give a number from
    // 1 to 65535". A change of wording in the program is then followed in one place for this
    // table, but leadingZerosAreRefused_data keeps its own copies.
    const QString port = QStringLiteral("': give a number from 1 to 65535");
    const QString listen =
        QStringLiteral("': give an IPv4 or IPv6 address such as 127.0.0.1 or ::1");
    const QString allow = QStringLiteral(
        "' in --allow: give IPv4 or IPv6 addresses or blocks such as 192.168.7.0/24 or "
        "fd00::/8");

    QTest::newRow("unknown option") << QStringList{"--bogus"}
                                    << "unrecognized option '--bogus'";
    // The message names the option alone; the "=1" is left out of it.
    QTest::newRow("unknown option with value")
        << QStringList{"--bogus=1"} << "unrecognized option '--bogus'";
    QTest::newRow("unknown short option") << QStringList{"-x"} << "invalid option -- 'x'";
    // A single dash introduces short options, so "-platform" is read letter by letter and fails at
    // its first, 'p'. The row also pins that options Qt would take for itself are refused here.
    QTest::newRow("Qt's own option") << QStringList{"-platform", "xcb"}
                                     << "invalid option -- 'p'";
    QTest::newRow("ambiguous") << QStringList{"--he"} << "option '--he' is ambiguous";
    QTest::newRow("argument") << QStringList{"serve"} << "unexpected argument 'serve'";
    // After "--" nothing is an option any more, so x counts as a plain argument, and a run takes
    // none.
    QTest::newRow("argument after --") << QStringList{"--quiet", "--", "x"}
                                       << "unexpected argument 'x'";
    QTest::newRow("value to a switch") << QStringList{"--quiet=yes"}
                                       << "option '--quiet' doesn't allow an argument";
    QTest::newRow("missing port") << QStringList{"--port"}
                                  << "option '--port' requires an argument";
    QTest::newRow("missing listen") << QStringList{"--quiet", "--listen"}
                                    << "option '--listen' requires an argument";
    QTest::newRow("missing allow") << QStringList{"--allow"}
                                   << "option '--allow' requires an argument";
    QTest::newRow("port 0") << QStringList{"--port", "0"} << "invalid port '0" + port;
    QTest::newRow("port 65536") << QStringList{"--port", "65536"} << "invalid port '65536" + port;
    QTest::newRow("port abc") << QStringList{"--port=abc"} << "invalid port 'abc" + port;
    QTest::newRow("port negative") << QStringList{"--port=-1"} << "invalid port '-1" + port;
    // "--port=" does give a value, an empty one, so the complaint is about the value and not about
    // a missing argument. The text then reads "invalid port '': give a number...".
    QTest::newRow("port empty") << QStringList{"--port="} << "invalid port '" + port;
    // Twenty nines exceed even an unsigned 64-bit number, whose maximum has a leading 1 at the
    // same length. The value must be refused rather than wrapped or clipped into range, and the
    // message repeats the text as typed.
    QTest::newRow("port huge") << QStringList{"--port", "99999999999999999999"}
                               << "invalid port '99999999999999999999" + port;
    QTest::newRow("listen 300.1.2.3") << QStringList{"--listen", "300.1.2.3"}
                                      << "invalid listen address '300.1.2.3" + listen;
    QTest::newRow("listen three fields") << QStringList{"--listen", "10.0.1"}
                                         << "invalid listen address '10.0.1" + listen;
    QTest::newRow("listen five fields") << QStringList{"--listen", "10.0.0.1.5"}
                                        << "invalid listen address '10.0.0.1.5" + listen;
    // Names are not looked up; only numeric addresses count.
    QTest::newRow("listen name") << QStringList{"--listen", "localhost"}
                                 << "invalid listen address 'localhost" + listen;
    // A leading zero is refused because some address readers take such a field as octal, which
    // would make the same text mean different addresses.
    QTest::newRow("listen leading zero") << QStringList{"--listen", "127.0.0.01"}
                                         << "invalid listen address '127.0.0.01" + listen;
    // --listen takes a single address, so a prefix length is an error here although --allow would
    // accept the same text. The next row holds the same rule for IPv6, even for /128.
    QTest::newRow("listen block") << QStringList{"--listen", "10.0.0.0/8"}
                                  << "invalid listen address '10.0.0.0/8" + listen;
    QTest::newRow("listen IPv6 block") << QStringList{"--listen", "::1/128"}
                                       << "invalid listen address '::1/128" + listen;
    QTest::newRow("listen IPv6 with zone") << QStringList{"--listen", "fe80::1%lo"}
                                           << "invalid listen address 'fe80::1%lo" + listen;
    QTest::newRow("listen bracketed IPv6") << QStringList{"--listen", "[::1]"}
                                           << "invalid listen address '[::1]" + listen;
    QTest::newRow("block /129") << QStringList{"--allow", "fd00::/129"}
                                << "invalid address or block 'fd00::/129" + allow;
    QTest::newRow("IPv6 three colons") << QStringList{"--allow", "fd00:::1"}
                                       << "invalid address or block 'fd00:::1" + allow;
    QTest::newRow("missing device") << QStringList{"--device"}
                                    << "option '--device' requires an argument";
    // An empty name is refused outright, which keeps an empty device field free to mean that no
    // --device was given.
    QTest::newRow("empty device") << QStringList{"--device="}
                                  << "invalid device name '': give the name of an attached "
                                     "Corvane";
    QTest::newRow("block /33") << QStringList{"--allow", "10.0.0.0/33"}
                               << "invalid address or block '10.0.0.0/33" + allow;
    QTest::newRow("block without prefix") << QStringList{"--allow", "10.0.0.0/"}
                                          << "invalid address or block '10.0.0.0/" + allow;
    QTest::newRow("block bad address") << QStringList{"--allow", "10.0.0.256/8"}
                                       << "invalid address or block '10.0.0.256/8" + allow;
    // The message quotes just the failing element and not the whole list, and one bad element
    // refuses the line even though the first was valid.
    QTest::newRow("second element bad")
        << QStringList{"--allow", "127.0.0.1,300.1.2.3"}
        << "invalid address or block '300.1.2.3" + allow;
    // Two commas in a row enclose an empty element, which is an error and not skipped; the value
    // between the quotes is then empty.
    QTest::newRow("empty element") << QStringList{"--allow", "127.0.0.1,,10.0.0.1"}
                                   << "invalid address or block '" + allow;
    QTest::newRow("empty list") << QStringList{"--allow="} << "invalid address or block '" + allow;
    // Blanks around a comma are not trimmed. The quoted element starts with the blank, which shows
    // the user where the mistake is.
    QTest::newRow("blank in list") << QStringList{"--allow", "127.0.0.1, 10.0.0.1"}
                                   << "invalid address or block ' 10.0.0.1" + allow;
    // The first error ends the parse; a later --help does not hide it.
    QTest::newRow("error before help") << QStringList{"--port", "0", "--help"}
                                       << "invalid port '0" + port;
    const QString size = "': give megabytes, 1 to 1048576";
    QTest::newRow("capture empty") << QStringList{"--capture="}
        << "invalid capture file '': give a file name, or - for standard output";
    QTest::newRow("missing capture") << QStringList{"--capture"}
                                     << "option '--capture' requires an argument";
    QTest::newRow("capture size 0") << QStringList{"--capture", "f", "--capture-size", "0"}
                                    << "invalid capture size '0" + size;
    QTest::newRow("capture size abc") << QStringList{"--capture", "f", "--capture-size=abc"}
                                      << "invalid capture size 'abc" + size;
    // One more than the bound; 1048576 itself is accepted in captureAndCommands_data.
    QTest::newRow("capture size huge") << QStringList{"--capture", "f", "--capture-size=1048577"}
                                       << "invalid capture size '1048577" + size;
    // The two options depend on each other but not on their order: --capture-size=1 before
    // --capture is accepted in captureAndCommands_data. A missing --capture can therefore be known
    // only once the whole line has been read.
    QTest::newRow("capture size alone") << QStringList{"--capture-size", "5"}
                                        << "option '--capture-size' needs '--capture FILE'";
    QTest::newRow("devices with an argument") << QStringList{"devices", "all"}
                                              << "unexpected argument 'all'";
    // The first plain word decides. "serve" is no command, so it is reported, and the valid word
    // after it does not rescue the line.
    QTest::newRow("command after an argument") << QStringList{"serve", "devices"}
                                               << "unexpected argument 'serve'";
    QTest::newRow("status with an argument") << QStringList{"status", "now"}
                                             << "unexpected argument 'now'";
    // Options after a command word are judged against that command, and the message says which
    // one. The value is dropped from the text here too.
    QTest::newRow("devices with an option") << QStringList{"devices", "--bogus=1"}
                                            << "unrecognized option '--bogus' for devices";
    QTest::newRow("status all and port") << QStringList{"status", "--all", "--port", "5"}
                                         << "options '--all' and '--port' exclude each other";
    QTest::newRow("capture all") << QStringList{"capture", "--all", "x"}
                                 << "option '--all' applies to status only";
    QTest::newRow("status bad port") << QStringList{"status", "--port", "0"}
                                     << "invalid port '0" + port;
    QTest::newRow("status missing port") << QStringList{"status", "--port"}
                                         << "option '--port' requires an argument";
    QTest::newRow("status run option") << QStringList{"status", "--quiet"}
                                       << "unrecognized option '--quiet' for status";
    // Options before a command word are checked against the command as well. --quiet is refused
    // for status, yet captureAndCommands_data accepts it before devices and controlCommands_data
    // accepts --port before status.
    QTest::newRow("run option before status") << QStringList{"--quiet", "status"}
                                              << "option '--quiet' does not apply to status";
    QTest::newRow("capture without file") << QStringList{"capture", "--port", "5000"}
                                          << "capture needs a FILE (or - for standard output)";
    QTest::newRow("capture two files") << QStringList{"capture", "a", "b"}
                                       << "unexpected argument 'b'";
    QTest::newRow("capture json") << QStringList{"capture", "--json", "a"}
                                  << "option '--json' applies to status only";
    // Two complaints would fit, as --capture-size also stands without --capture. The one about the
    // command is the one expected.
    QTest::newRow("capture with size") << QStringList{"--capture-size", "5", "capture", "a"}
                                       << "option '--capture-size' does not apply to capture";
  }
  // Checks the bare message and then the full line built from it. For "--port 0" the latter is
  // "xelbdevmgrx: invalid port '0': give a number from 1 to 65535; try 'xelbdevmgrx --help'." with
  // a newline. The messages therefore carry neither the program name nor a final period.
  void badLines() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const CommandLine line = ParseCommandLine(toArguments(arguments));
    QCOMPARE(line.action, CommandLine::Action::kError);
    QCOMPARE(QString::fromStdString(line.error), error);
    // One line saying what is wrong, the hint at its end.
    QCOMPARE(QString::fromStdString(CommandLineErrorText(line.error)),
             "xelbdevmgrx: " + error + "; try 'xelbdevmgrx --help'.\n");
  }

  // A size of 0 means that none was given. It cannot be confused with a typed value, because
  // --capture-size 0 is an error.
  void captureAndCommands_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");
    QTest::addColumn<QString>("capture");
    QTest::addColumn<int>("sizeMb");
    using A = CommandLine::Action;
    QTest::newRow("none") << QStringList{} << A::kRun << "" << 0;
    // "--capture" is also the beginning of "--capture-size"; an exact name wins over the
    // abbreviation rule, otherwise this would be ambiguous.
    QTest::newRow("capture") << QStringList{"--capture", "/tmp/x.pcap"} << A::kRun
                             << "/tmp/x.pcap" << 0;
    // A lone dash is kept as the path "-"; the parser does not translate it.
    QTest::newRow("capture stdout") << QStringList{"--capture=-"} << A::kRun << "-" << 0;
    QTest::newRow("capture size") << QStringList{"--capture", "x", "--capture-size", "10"}
                                  << A::kRun << "x" << 10;
    QTest::newRow("size first") << QStringList{"--capture-size=1", "--capture", "x"} << A::kRun
                                << "x" << 1;
    QTest::newRow("size bound") << QStringList{"--capture", "x", "--capture-size", "1048576"}
                                << A::kRun << "x" << 1048576;
    QTest::newRow("last capture wins") << QStringList{"--capture", "a", "--capture", "b"}
                                       << A::kRun << "b" << 0;
    QTest::newRow("devices") << QStringList{"devices"} << A::kDevices << "" << 0;
    QTest::newRow("options, then devices") << QStringList{"--quiet", "devices"} << A::kDevices
                                           << "" << 0;
  }
  // The error is compared first, so a row that fails to parse shows the parser's message in the
  // test log instead of just a wrong action.
  void captureAndCommands() {
    QFETCH(QStringList, arguments);
    const CommandLine line = ParseCommandLine(toArguments(arguments));
    QCOMPARE(QString::fromStdString(line.error), QString());
    QTEST(line.action, "action");
    QTEST(QString::fromStdString(line.capturePath), "capture");
    QTEST(int(line.captureSizeMb), "sizeMb");
  }

  // status and capture ask the bridge of a port: --port before or after the
  // command word, the last one given winning.
  void controlCommands_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("capture");
    using A = CommandLine::Action;
    QTest::newRow("status") << QStringList{"status"} << A::kStatus << 38144 << false << "";
    QTest::newRow("status json port") << QStringList{"status", "--json", "--port=5000"}
                                      << A::kStatus << 5000 << true << "";
    QTest::newRow("port before status") << QStringList{"--port", "5001", "status"} << A::kStatus
                                        << 5001 << false << "";
    // The port is read both before and after the command word into the same field, so 2, being
    // later, replaces 1.
    QTest::newRow("port before and after") << QStringList{"--port", "1", "status", "--port", "2"}
                                           << A::kStatus << 2 << false << "";
    // Help wins after a command word too. Unlike in acceptedLines, the remaining columns are
    // compared even for kHelp, so they must hold the defaults.
    QTest::newRow("status help") << QStringList{"status", "--help"} << A::kHelp << 38144 << false
                                 << "";
    QTest::newRow("devices help") << QStringList{"devices", "--help"} << A::kHelp << 38144
                                  << false << "";
    QTest::newRow("capture file") << QStringList{"capture", "x.pcap"} << A::kCapture << 38144
                                  << false << "x.pcap";
    // A single dash is an argument and not an option, so it becomes the file of capture and ends
    // up in the same field that --capture fills for a run.
    QTest::newRow("capture stdout port") << QStringList{"capture", "--port", "7", "-"}
                                         << A::kCapture << 7 << false << "-";
  }
  // None of the rows gives --all, so the flag must be false in every one; statusAll covers the
  // lines that set it.
  void controlCommands() {
    QFETCH(QStringList, arguments);
    const CommandLine line = ParseCommandLine(toArguments(arguments));
    QCOMPARE(QString::fromStdString(line.error), QString());
    QTEST(line.action, "action");
    QTEST(int(line.host.port), "port");
    QTEST(line.json, "json");
    QTEST(QString::fromStdString(line.capturePath), "capture");
    QVERIFY(!line.all);
  }

  // status --all asks every bridge: alone, or with --json.
  void statusAll() {
    // The two lines differ only in --json, and the expectation is taken from the list itself: the
    // json flag must be set exactly when the word is present, whichever line is being parsed.
    // --all with --port is an error and is listed in badLines_data.
    for (const QStringList& arguments :
         {QStringList{"status", "--all"}, QStringList{"status", "--json", "--all"}}) {
      const CommandLine line = ParseCommandLine(toArguments(arguments));
      QCOMPARE(QString::fromStdString(line.error), QString());
      QCOMPARE(line.action, CommandLine::Action::kStatus);
      QVERIFY(line.all);
      QCOMPARE(line.json, arguments.contains("--json"));
    }
  }

  // Numbers are written as in an address: a leading zero is refused in the
  // port and in a prefix length too ("/0" itself is a prefix).
  void leadingZerosAreRefused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    const QString port = QStringLiteral("': give a number from 1 to 65535");
    const QString allow = QStringLiteral(
        "' in --allow: give IPv4 or IPv6 addresses or blocks such as 192.168.7.0/24 or "
        "fd00::/8");
    QTest::newRow("port 080") << QStringList{"--port", "080"} << "invalid port '080" + port;
    QTest::newRow("port 00") << QStringList{"--port=00"} << "invalid port '00" + port;
    // Signs and blanks are forms the C number functions would accept or stop at quietly. The
    // parser must insist that the whole text is digits, on both ends, as this and the next two
    // rows require.
    QTest::newRow("port +5") << QStringList{"--port", "+5"} << "invalid port '+5" + port;
    QTest::newRow("port blank 5") << QStringList{"--port", " 5"} << "invalid port ' 5" + port;
    QTest::newRow("port 5 blank") << QStringList{"--port", "5 "} << "invalid port '5 " + port;
    // Without its zero this would be the default port, so the row shows that the spelling is
    // refused and not the value.
    QTest::newRow("port 038144") << QStringList{"--port", "038144"}
                                 << "invalid port '038144" + port;
    QTest::newRow("prefix 08") << QStringList{"--allow", "10.0.0.0/08"}
                               << "invalid address or block '10.0.0.0/08" + allow;
    QTest::newRow("prefix 00") << QStringList{"--allow", "0.0.0.0/00"}
                               << "invalid address or block '0.0.0.0/00" + allow;
    QTest::newRow("idle-timeout 05") << QStringList{"--idle-timeout", "05"}
                                     << "invalid idle time-out '05': give a number of seconds "
                                        "from 0 (never) to 86400";
  }
  void leadingZerosAreRefused() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const CommandLine line = ParseCommandLine(toArguments(arguments));
    QCOMPARE(line.action, CommandLine::Action::kError);
    QCOMPARE(QString::fromStdString(line.error), error);
  }

  // The seconds of a refused row are not compared. 0 is both the default and an accepted value,
  // and the upper bound 86400 is 24 * 60 * 60, with 86401 just outside.
  void idleTimeout_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("seconds");
    QTest::newRow("default off") << QStringList{} << true << 0;
    QTest::newRow("0 keeps it off") << QStringList{"--idle-timeout", "0"} << true << 0;
    QTest::newRow("30") << QStringList{"--idle-timeout", "30"} << true << 30;
    QTest::newRow("=1") << QStringList{"--idle-timeout=1"} << true << 1;
    QTest::newRow("a day") << QStringList{"--idle-timeout", "86400"} << true << 86400;
    QTest::newRow("last wins") << QStringList{"--idle-timeout", "5", "--idle-timeout", "7"}
                               << true << 7;
    // "--idle" fits a single option, so it is accepted as an abbreviation.
    QTest::newRow("abbreviated") << QStringList{"--idle", "9"} << true << 9;
    QTest::newRow("above a day") << QStringList{"--idle-timeout", "86401"} << false << 0;
    QTest::newRow("negative") << QStringList{"--idle-timeout", "-1"} << false << 0;
    QTest::newRow("fraction") << QStringList{"--idle-timeout", "1.5"} << false << 0;
    QTest::newRow("unit") << QStringList{"--idle-timeout", "30s"} << false << 0;
    QTest::newRow("empty") << QStringList{"--idle-timeout="} << false << 0;
    QTest::newRow("missing") << QStringList{"--idle-timeout"} << false << 0;
  }
  void idleTimeout() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, accepted);
    const CommandLine line = ParseCommandLine(toArguments(arguments));
    QCOMPARE(line.action,
             accepted ? CommandLine::Action::kRun : CommandLine::Action::kError);
    if (accepted) {
      QTEST(int(line.host.idleTimeoutS), "seconds");
    } else {
      // Two spellings are allowed because the messages differ: a bad value is reported as "invalid
      // idle time-out", while other complaints name the option itself, "--idle-timeout". The last
      // argument prints the actual text on failure.
      QVERIFY2(line.error.find("idle-timeout") != std::string::npos ||
                   line.error.find("idle time-out") != std::string::npos,
               line.error.c_str());
    }
  }

  // A parse that ended in an error leaves nothing behind for the next one.
  void parsesAreIndependent() {
    QCOMPARE(ParseCommandLine({"--port"}).action, CommandLine::Action::kError);
    const CommandLine line = ParseCommandLine({"--port", "5000"});
    QCOMPARE(line.action, CommandLine::Action::kRun);
    QCOMPARE(int(line.host.port), 5000);
    QCOMPARE(ParseCommandLine({"--bogus", "--quiet"}).action, CommandLine::Action::kError);
    QCOMPARE(ParseCommandLine({"--quiet"}).action, CommandLine::Action::kRun);
  }

  // The help names every option, every environment variable the program and
  // the simulated library read, and every exit status, in the layout
  // help2man reads; no line is wider than a terminal.
  void helpListsEverything() {
    const QString help = QString::fromStdString(CommandLineHelpText());
    QVERIFY(help.startsWith(QStringLiteral("Usage: xelbdevmgrx [OPTION]...\n")));
    for (const char* needle :
         {"\n      --listen ADDR ", "\n      --port N ", "\n      --allow LIST ",
          "\n      --device NAME ", "\n      --quiet ", "\n      --headless ",
          "\n      --idle-timeout SECONDS\n",
          "\n      --help ", "\n      --version ",
          "\n      --capture FILE ", "\n      --capture-size MB ", "\nCommands:\n",
          "\n  devices ", "\n  status [--port N | --all] [--json]\n", "\n  capture [--port N] FILE\n",
          "\n  XELBDEVMGRX_RUNTIME_DIR\n", "\n  3  ",
          "\nOptions:\n", "\nEnvironment:\n", "\n  XELB_LIB ", "\n  XELBSIM_DEVICES ",
          "\n  XELBSIM_FAIL ", "\n  XELBSIM_DAQ_RATE ", "\n  XELBSIM_DAQ_SIZE ",
          "\n  XELBSIM_DAQ_BADSUM ", "\n  XELBSIM_HID_RATE ", "\n  XELBSIM_REPORT_DELAYS ",
          "\nExit status:\n", "\n  0  ",
          "\n  1  ", "\n  2  "}) {
      QVERIFY2(help.contains(QLatin1String(needle)), needle);
    }
    // Splitting removes the newline, so 79 counts visible characters and leaves the last column of
    // an 80-column terminal free.
    for (const QString& row : help.split(QLatin1Char('\n'))) {
      QVERIFY2(row.size() <= 79, qPrintable(row));
    }
  }

  // The interface numbers come from the library's constants and follow them, while the program
  // version is written out and must be changed along with the program. The minor number is padded
  // to two digits, so 5 would appear as "05".
  void versionNamesProgramAndInterface() {
    const std::string expected = "xelbdevmgrx 1.35\ndevice library interface " +
                                 std::to_string(XELB_INTERFACE_VERSION_MAJOR) + "." +
                                 QStringLiteral("%1")
                                     .arg(XELB_INTERFACE_VERSION_MINOR, 2, 10, QLatin1Char('0'))
                                     .toStdString() +
                                 " (libxelb.so)\n";
    QCOMPARE(CommandLineVersionText(), expected);
  }

  // One table feeds two parsers: the address column is the answer of ParseIpv4Address, the block
  // column that of ParseIpv4Block. A text with a prefix is no address but may be a block; a plain
  // address is both, with /32.
  void addressesAndBlocks_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("address");  // valid as an address
    QTest::addColumn<QString>("block");  // as a block, or empty when invalid
    QTest::newRow("0.0.0.0") << "0.0.0.0" << true << "0.0.0.0/32";
    QTest::newRow("255.255.255.255") << "255.255.255.255" << true << "255.255.255.255/32";
    // Prefix 0 clears all 32 bits. It deserves its own row because a mask made by shifting a
    // 32-bit value by 32 is undefined in C++.
    QTest::newRow("/0") << "1.2.3.4/0" << false << "0.0.0.0/0";
    // 200 is 11001000 in binary; one kept bit leaves 128.
    QTest::newRow("/1") << "200.2.3.4/1" << false << "128.0.0.0/1";
    // 7 is 111 in binary; /31 clears the lowest bit and leaves 6.
    QTest::newRow("/31") << "10.0.0.7/31" << false << "10.0.0.6/31";
    QTest::newRow("/32") << "10.0.0.7/32" << false << "10.0.0.7/32";
    // A prefix is written as an address's numbers are: no leading zero.
    QTest::newRow("/08") << "10.1.0.0/08" << false << "";
    QTest::newRow("/00") << "10.1.0.0/00" << false << "";
    QTest::newRow("256") << "1.2.3.256" << false << "";
    QTest::newRow("sign") << "+1.2.3.4" << false << "";
    QTest::newRow("trailing dot") << "1.2.3.4." << false << "";
    QTest::newRow("empty field") << "1..3.4" << false << "";
    QTest::newRow("two slashes") << "1.2.3.4/8/8" << false << "";
    QTest::newRow("negative prefix") << "1.2.3.4/-1" << false << "";
    QTest::newRow("hex") << "0x7f.0.0.1" << false << "";
    QTest::newRow("IPv6 is no IPv4 address") << "::1" << false << "";
  }

  // Blocks of either family: what the allow list keeps of each.
  void addressBlocksOfBothFamilies_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("block");  // as kept, or empty when invalid
    QTest::newRow("IPv4") << "10.1.2.3/8" << "10.0.0.0/8";
    QTest::newRow("IPv6 address") << "::1" << "::1/128";
    QTest::newRow("IPv6 /0") << "fd00::1/0" << "::/0";
    // 64 bits are four groups of 16, so 2001:db8:1:2 stays and the groups 3 to 6 are cleared.
    QTest::newRow("IPv6 /64 host bits dropped") << "2001:db8:1:2:3:4:5:6/64" << "2001:db8:1:2::/64";
    QTest::newRow("IPv6 /127") << "fd00::3/127" << "fd00::2/127";
    QTest::newRow("mapped address") << "::ffff:10.0.0.1" << "10.0.0.1/32";
    // 104 - 96 = 8, so the block turns into an IPv4 one and is printed in that form.
    QTest::newRow("mapped /104") << "::ffff:10.0.0.0/104" << "10.0.0.0/8";
    // With fewer than 96 bits the block reaches beyond the mapped addresses and has no IPv4
    // equivalent. The ffff group occupies bits 80 to 95, just past the prefix, so it is cleared
    // and "::/80" remains.
    QTest::newRow("mapped prefix below 96 stays IPv6") << "::ffff:0:0/80" << "::/80";
    QTest::newRow("/129") << "fd00::/129" << "";
    QTest::newRow("zone") << "fe80::1%eth0" << "";
    QTest::newRow("brackets") << "[::1]" << "";
  }
  // An empty expectation can stand for "invalid" because blocks gives at least a slash and a
  // number for one entry. The result is printed only after a successful parse.
  void addressBlocksOfBothFamilies() {
    QFETCH(QString, text);
    QFETCH(QString, block);
    HostAddressBlock parsed{};
    const bool ok = ParseAddressBlock(text.toStdString(), &parsed);
    QCOMPARE(ok, !block.isEmpty());
    if (ok) {
      QCOMPARE(blocks({parsed}), block);
    }
  }
  // Both parsers see the same text. For the address parser just the verdict is compared; the
  // numeric value shows in the block, where a plain address must come back unchanged in front of
  // /32.
  void addressesAndBlocks() {
    QFETCH(QString, text);
    QFETCH(bool, address);
    QFETCH(QString, block);
    uint32_t parsed = 0;
    QCOMPARE(ParseIpv4Address(text.toStdString(), &parsed), address);
    HostAddressBlock parsedBlock{};
    const bool ok = ParseIpv4Block(text.toStdString(), &parsedBlock);
    QCOMPARE(ok, !block.isEmpty());
    if (ok) {
      QCOMPARE(blocks({parsedBlock}), block);
    }
  }
};

SHELL_TEST_CLASS(CommandLineTest);

#include "commandline_test.moc"
