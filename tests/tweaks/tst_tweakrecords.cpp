// The records as the state file keeps them: the exact shapes read back by
// older and newer versions, and hostile values refused before they reach the
// registry or a command line.
#include "tidewell/tweaks/tweakrecords.h"

#include <QJsonDocument>
#include <QTest>

#include <functional>
#include <stdexcept>

namespace records = tw::records;
namespace os = tw::os;

// The records are written into the state file's JSON shapes and read back into equal structures,
// and hostile input must make a reader throw std::runtime_error.
class TstTweakRecords : public QObject {
  Q_OBJECT

  static QJsonValue parse(const char* json) {
    // QJsonDocument::fromJson parses only an array or object at the top level, so the fragment is
    // wrapped in brackets and element 0 is taken; this lets bare scalars such as "101" reach the
    // readers.
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
  }

private slots:
  void registryRecordsKeepTheirShape() {
    // These cover a DWORD, a value that did not exist (monostate), an empty previous text and the
    // DWORD maximum 0xFFFFFFFF, which has to survive JSON's numbers.
    const std::vector<os::RegRecord> in{
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
         "SystemResponsiveness", false, std::uint32_t{20}},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
         "NetworkThrottlingIndex", false, std::monostate{}},
        {"HKCU\\Control Panel\\Keyboard", "KeyboardDelay", true, std::string()},
        {"HKLM\\X", "Big", false, std::uint32_t{0xFFFFFFFF}},
    };
    const QJsonArray json = records::toJson(in);
    // A uint32 previous value is written as exactly four keys: its type is tagged "REG_DWORD" and
    // the number sits under "prev".
    QCOMPARE(json.at(0).toObject(),
             (QJsonObject{
                 {"key", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile"},
                 {"name", "SystemResponsiveness"},
                 {"type", "REG_DWORD"},
                 {"prev", 20}}));
    // A monostate, meaning there was no value before, is written as JSON null rather than left
    // out.
    QVERIFY(json.at(1).toObject().value("prev").isNull());
    // An empty previous text is a value to restore, not an absent one.
    QCOMPARE(json.at(2).toObject().value("prev"), QJsonValue(QString()));
    // The std::string alternative is tagged "REG_SZ".
    QCOMPARE(json.at(2).toObject().value("type").toString(), QStringLiteral("REG_SZ"));
    const QJsonDocument text(json);
    // The array goes through text and back, the form the state file holds, so 4294967295 and every
    // variant alternative must come back equal to the input.
    QVERIFY(records::regRecords(QJsonDocument::fromJson(text.toJson()).array()) == in);
  }

  void otherRecordsRoundTrip() {
    const os::ServiceRecord svc{"SysMain", 2, true};
    QCOMPARE(records::toJson(svc), (QJsonObject{{"svc", "SysMain"}, {"start", 2}, {"running", true}}));
    QVERIFY(records::serviceRecord(records::toJson(svc)) == svc);

    // The nullopt second value must appear as an explicit null under "TCPNoDelay", as the next
    // comparison shows.
    const std::vector<os::wintweaks::TcpRecord> tcp{{"HKLM\\A\\{1}", 1, std::nullopt}};
    QCOMPARE(
        records::toJson(tcp).at(0).toObject(),
        (QJsonObject{{"key", "HKLM\\A\\{1}"}, {"TcpAckFrequency", 1}, {"TCPNoDelay", QJsonValue::Null}}));
    QVERIFY(records::tcpRecords(records::toJson(tcp)) == tcp);

    const std::vector<os::wintweaks::EeeRecord> eee{{"Ethernet 2", "*EEE", "1"}};
    QCOMPARE(records::toJson(eee).at(0).toObject(),
             (QJsonObject{{"name", "Ethernet 2"}, {"kw", "*EEE"}, {"prev", "1"}}));
    QVERIFY(records::eeeRecords(records::toJson(eee)) == eee);

    // The power and sysctl records are checked only by round trip, not by exact shape.
    const os::linuxtuning::PowerRecord power{"", {{"cpu0", "schedutil"}, {"cpu1", "powersave"}}};
    QVERIFY(records::linuxPowerRecord(records::toJson(power)) == power);
    const std::vector<os::linuxtuning::SysctlRecord> sysctls{{"net.ipv4.tcp_autocorking", "1"}};
    QVERIFY(records::sysctlRecords(records::toJson(sysctls)) == sysctls);
    QVERIFY(records::gaiRecord(records::toJson(os::linuxtuning::GaiRecord{true})).existed);
    // An empty optional DWORD must read back as empty, not as zero.
    QVERIFY(!records::optionalDword(records::toJson(std::optional<std::uint32_t>())).has_value());
  }

  void hostileValuesAreRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("json");
    // -1, 1.5 and 4294967296 (2^32, one past the maximum kept above) all fall outside a DWORD.
    QTest::newRow("negative dword") << "reg"
                                    << R"({"key":"HKLM\\A","name":"v","type":"REG_DWORD","prev":-1})";
    QTest::newRow("fraction") << "reg"
                              << R"({"key":"HKLM\\A","name":"v","type":"REG_DWORD","prev":1.5})";
    QTest::newRow("beyond dword") << "reg"
                                  << R"({"key":"HKLM\\A","name":"v","type":"REG_DWORD","prev":4294967296})";
    // The type tag and the JSON type of "prev" must agree both ways.
    QTest::newRow("text for dword") << "reg"
                                    << R"({"key":"HKLM\\A","name":"v","type":"REG_DWORD","prev":"1"})";
    QTest::newRow("number for text") << "reg"
                                     << R"({"key":"HKLM\\A","name":"v","type":"REG_SZ","prev":1})";
    QTest::newRow("no key") << "reg"
                            << R"({"name":"v","type":"REG_DWORD","prev":1})";
    QTest::newRow("not an object") << "reg"
                                   << R"("HKLM\\A")";
    // Start type 7 is refused, while 2 is accepted in the round trip above.
    QTest::newRow("start type 7") << "svc"
                                  << R"({"svc":"SysMain","start":7,"running":false})";
    QTest::newRow("running as text") << "svc"
                                     << R"({"svc":"SysMain","start":2,"running":"yes"})";
    // 101 is one past the upper bound of 100 given to integer() for "core", and 4 is one past the
    // bound of 3 for "ntfs".
    QTest::newRow("core parking 101") << "core"
                                      << "101";
    QTest::newRow("ntfs 4") << "ntfs"
                            << "4";
    QTest::newRow("ntfs as text") << "ntfs"
                                  << R"("1")";
    // List entries must be objects; a single pipe-joined string is refused.
    QTest::newRow("eee entry not object") << "eee"
                                          << R"(["Ethernet|*EEE|1"])";
    QTest::newRow("governors not a list") << "power"
                                          << R"({"profile":"","governors":"cpu0"})";
  }
  void hostileValuesAreRefused() {
    QFETCH(QString, kind);
    QFETCH(QString, json);
    const QJsonValue v = parse(json.toUtf8().constData());
    // The lambdas capture v by reference. An unknown kind makes map::at throw std::out_of_range,
    // which is not a runtime_error, so a mistyped row fails instead of passing.
    const std::map<QString, std::function<void()>> readers{
        {"reg", [&] { records::regRecord(v); }},        {"svc", [&] { records::serviceRecord(v); }},
        {"core", [&] { records::integer(v, 0, 100); }}, {"ntfs", [&] { records::integer(v, 0, 3); }},
        {"eee", [&] { records::eeeRecords(v); }},       {"power", [&] { records::linuxPowerRecord(v); }},
    };
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, readers.at(kind)());
  }
};

QTEST_GUILESS_MAIN(TstTweakRecords)
#include "tst_tweakrecords.moc"
