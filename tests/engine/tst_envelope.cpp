/*
 * Tests the datagram envelope and the crypto primitives it is built on, using Qt Test. SHA-256,
 * HMAC-SHA-256 and ChaCha20 are checked against fixed vectors and libsodium, then packets are
 * sealed and opened. A reference sealer builds each packet step by step from the one-shot
 * primitives. Every sealing path (vector, caller buffer, in place, Qt wrapper) must match it byte
 * for byte, and every opening path must give back the sealed fields. A replaced global operator
 * new counts heap allocations while a flag is set, so the last test can bound the allocations made
 * per datagram.
 */
#include "tidewell/engine/envelope.h"
#include "tidewell/engine/envelopeqt.h"
#include "tidewell/engine/primitives.h"

#include <QTest>

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Heap allocations made through operator new while g_counting is set. Qt's
// containers allocate with malloc and are not counted; std::vector is.
namespace {
// Set only inside the count lambda in allocations(). While it is false, operator new counts
// nothing, so warm-up and setup allocations stay out of the count.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

// Replaces the program-wide single-object operator new. A zero-byte request is rounded up to one
// byte so malloc still returns a distinct pointer, and failure throws bad_alloc as the standard
// requires.
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
// Both deletes release with free because the replaced new allocates with malloc.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

using namespace tw;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies Qt bytes into a std::vector, the byte type the envelope's plain C++ API takes and
// returns.
Bytes toBytes(const QByteArray& a) {
  return Bytes(a.begin(), a.end());
}
QByteArray toQt(std::span<const std::uint8_t> b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}
// Borrows the array's bytes without copying, so the span is valid only while the array lives and
// is left unchanged.
std::span<const std::uint8_t> view(const QByteArray& a) {
  return {reinterpret_cast<const std::uint8_t*>(a.constData()), std::size_t(a.size())};
}
QByteArray hex(const char* text) {
  return QByteArray::fromHex(text);
}

// Returns the full 32-byte HMAC; callers cut it with left() where the envelope uses a shorter tag
// or nonce.
QByteArray hmac(const QByteArray& key, const QByteArray& data) {
  return toQt(primitives::hmacSha256(view(key), view(data)));
}

// Big-endian encoding. For 0x01020304, i = 0 shifts by 24 and gives 0x01, and i = 3 shifts by 0
// and gives 0x04, so the bytes are 01 02 03 04.
QByteArray be32(quint32 v) {
  QByteArray b(4, Qt::Uninitialized);
  for (int i = 0; i < 4; ++i)
    b[i] = char(v >> (24 - 8 * i));
  return b;
}

// The packet layout written out step by step from the one-shot primitives,
// independently of the envelope's precomputed states and in-place paths.
QByteArray referenceSeal(const QByteArray& key, bool encrypt, quint32 uid, quint32 exp, quint8 type,
                         quint32 id, quint32 seq, const QByteArray& payload) {
  // Nineteen header bytes: 'T', then a format byte ('2' for encrypted, 'W' for plain), then type,
  // then uid, exp, id and seq as four big-endian bytes each.
  QByteArray out =
      QByteArray("T") + (encrypt ? '2' : 'W') + char(type) + be32(uid) + be32(exp) + be32(id) + be32(seq);
  if (encrypt) {
    // The cipher key is derived from the relay key by an HMAC over a fixed label, so the tag key
    // and the cipher key differ.
    const QByteArray kenc = hmac(key, "tw-enc-v1");
    // The nonce is the first 12 bytes of an HMAC over type, id and seq only. uid and exp take no
    // part in it, which deterministic() relies on.
    const QByteArray nonce = hmac(kenc, QByteArray("n") + char(type) + be32(id) + be32(seq)).left(12);
    QByteArray ct(payload.size(), Qt::Uninitialized);
    primitives::chacha20Xor(std::span<const std::uint8_t, 32>(view(kenc).data(), 32),
                            std::span<const std::uint8_t, 12>(view(nonce).data(), 12), view(payload),
                            reinterpret_cast<std::uint8_t*>(ct.data()));
    // In the encrypted layout the 12-byte nonce sits at offset 19 and the ciphertext starts at
    // offset 31.
    out += nonce + ct;
  } else {
    out += payload;
  }
  // The tag is the first 8 bytes of an HMAC under the relay key over everything before it, nonce
  // included. An empty plain packet is 19 + 8 = 27 bytes; an empty encrypted one is 19 + 12 + 8 =
  // 39.
  return out + hmac(key, out).left(8);
}

// The argument order differs from the constructor's: encrypt comes second here but last in
// RelayCredential.
RelayCredential cred(const QByteArray& key, bool encrypt, quint32 uid = 0, quint32 exp = 0) {
  return RelayCredential(view(key), uid, exp, encrypt);
}

QByteArray sealQ(const RelayCredential& c, quint8 type, quint32 id, quint32 seq, const QByteArray& payload) {
  return toQt(Envelope::seal(c, type, id, seq, view(payload)));
}

// The reason open() gives, or "" when it succeeds.
QString openReason(const RelayCredential& c, const QByteArray& datagram) {
  try {
    Envelope::open(c, view(datagram));
    return {};
  } catch (const BadPacket& e) {
    return QString::fromLatin1(e.what());
  }
}

// Replaces the tag with a valid one for key over the (modified) packet.
QByteArray retag(const QByteArray& key, QByteArray packet) {
  // Expects at least 8 bytes. The last 8 are dropped as the old tag, whatever they now hold, and a
  // fresh tag is computed over the rest.
  const QByteArray body = packet.left(packet.size() - 8);
  return body + hmac(key, body).left(8);
}

// Fixed filler where byte i is (7i + 3) mod 256. pattern(3) is 03 0A 11, and since 7 is odd the
// sequence repeats only every 256 bytes.
QByteArray pattern(int size) {
  QByteArray b(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i)
    b[i] = char(i * 7 + 3);
  return b;
}

} // namespace

// Each private slot is one test. When a slot named foo_data exists, QTest calls it first and then
// runs foo once per row it adds.
class TstEnvelope : public QObject {
  Q_OBJECT

private slots:
  // Initialises the primitives once, before any slot calls them.
  void initTestCase() { primitives::ensureInitialised(); }

  // --- the primitives as the envelope calls them ---------------------------

  void sha256_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("empty") << QByteArray()
                           << hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }
  void sha256() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, digest);
    QCOMPARE(toQt(primitives::sha256(view(message))), digest);
  }

  // RFC 4231 test cases 1-7 (case 5 truncated to 128 bits as published), and
  // the empty key of RFC 2104 (zero-padded to the block size).
  void hmacSha256_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("mac");
    QTest::newRow("4231-1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                            << hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    QTest::newRow("4231-2 short key")
        << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
        << hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    QTest::newRow("4231-3") << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
                            << hex("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
    QTest::newRow("4231-4") << hex("0102030405060708090a0b0c0d0e0f10111213141516171819")
                            << QByteArray(50, '\xcd')
                            << hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
    QTest::newRow("4231-5 truncated") << QByteArray(20, '\x0c') << QByteArray("Test With Truncation")
                                      << hex("a3b6167473100ee06e0c796c2955552b");
    QTest::newRow("4231-6 131-byte key")
        << QByteArray(131, '\xaa') << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
        << hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    QTest::newRow("4231-7 131-byte key, long data")
        << QByteArray(131, '\xaa')
        << QByteArray(
               "This is a test using a larger than block-size key and a larger than block-size data. The key "
               "needs to be hashed before being used by the HMAC algorithm.")
        << hex("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
    QTest::newRow("empty key, empty data")
        << QByteArray() << QByteArray()
        << hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  }
  void hmacSha256() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, mac);
    // Compares only as many bytes as the expected MAC has, so the truncated row checks just the
    // first 16 of the 32 bytes.
    QCOMPARE(hmac(key, data).left(mac.size()), mac);
  }

  // RFC 2104 key handling: a key shorter than the 64-byte block is padded with
  // zeros (so the empty key equals 64 zero bytes), a longer one is replaced by
  // its SHA-256 digest first. Key lengths around the block size matter most.
  void hmacKeyHandling_data() {
    QTest::addColumn<int>("keySize");
    for (int n : {0, 1, 32, 63, 64, 65, 131, 200})
      QTest::addRow("key of %d bytes", n) << n;
  }
  void hmacKeyHandling() {
    QFETCH(int, keySize);
    const QByteArray key = pattern(keySize);
    const QByteArray data("tidewell");
    // Above 64 bytes the key is first hashed to 32 bytes. At or below 64 it is zero-padded to
    // exactly 64, so a 63-byte key gets one zero.
    if (keySize > 64) {
      QCOMPARE(hmac(key, data), hmac(toQt(primitives::sha256(view(key))), data));
    } else {
      QCOMPARE(hmac(key, data), hmac(key + QByteArray(64 - keySize, '\0'), data));
    }
    // And the definition itself: H((K ^ opad) || H((K ^ ipad) || m)).
    QByteArray k = keySize > 64 ? toQt(primitives::sha256(view(key))) : key;
    // After hashing, k has 32 bytes and gets 32 zeros; a 64-byte key gets none.
    k += QByteArray(64 - k.size(), '\0');
    QByteArray ipad = k, opad = k;
    for (int i = 0; i < 64; ++i) {
      ipad[i] = char(ipad[i] ^ 0x36);
      opad[i] = char(opad[i] ^ 0x5c);
    }
    const QByteArray inner = toQt(primitives::sha256(view(ipad + data)));
    QCOMPARE(hmac(key, data), toQt(primitives::sha256(view(opad + inner))));
  }

  // RFC 8439 with block counter 0, the only counter the envelope uses. The
  // published vectors at counter 1 are reached by encrypting one leading
  // 64-byte block of zeros (block 0) and comparing what follows.
  void chacha20_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("nonce");
    QTest::addColumn<int>("skip"); // leading zero bytes whose output is not compared
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("ciphertext");
    const QByteArray seqKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    QTest::newRow("A.1 #1: zero key, counter 0")
        << QByteArray(32, '\0') << QByteArray(12, '\0') << 0 << QByteArray(64, '\0')
        << hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
               "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
    QTest::newRow("2.3.2 block function, counter 1")
        << seqKey << hex("000000090000004a00000000") << 64 << QByteArray(64, '\0')
        << hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
               "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    QTest::newRow("2.4.2 encryption, counter 1")
        << seqKey << hex("000000000000004a00000000") << 64
        << QByteArray("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                      "future, sunscreen would be it.")
        << hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
               "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
               "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
               "5af90bbf74a35be6b40b8eedf2785e42874d");
  }
  void chacha20() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, nonce);
    QFETCH(int, skip);
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, ciphertext);
    // With skip = 64 the leading zeros use up block 0. Zero XOR key stream is the key stream
    // itself, so out.mid(64) is the output at counter 1.
    const QByteArray in = QByteArray(skip, '\0') + plaintext;
    const std::span<const std::uint8_t, 32> k(view(key).data(), 32);
    const std::span<const std::uint8_t, 12> n(view(nonce).data(), 12);
    QByteArray out(in.size(), Qt::Uninitialized);
    primitives::chacha20Xor(k, n, view(in), reinterpret_cast<std::uint8_t*>(out.data()));
    QCOMPARE(out.mid(skip), ciphertext);
    // In place, as the envelope uses it.
    QByteArray inPlace = in;
    auto* p = reinterpret_cast<std::uint8_t*>(inPlace.data());
    // Input and output point at the same bytes, the in-place form that sealing and opening in
    // place rely on.
    primitives::chacha20Xor(k, n, {p, std::size_t(inPlace.size())}, p);
    QCOMPARE(inPlace, out);
  }

  // Whichever library runs it at a given length, the key stream is the same
  // (libsodium's, counter 0, as reference), in place or not, on either side
  // of the sizes where the implementation changes.
  void chacha20EveryLength_data() {
    QTest::addColumn<int>("size");
    // Sizes sit one below, at and one above 64, 256 and 2048, plus 1200, 1400 and 5000.
    for (const int size : {1, 63, 64, 65, 255, 256, 257, 1200, 1400, 2047, 2048, 2049, 5000})
      QTest::addRow("%d", size) << size;
  }
  void chacha20EveryLength() {
    QFETCH(int, size);
    // The nonce is the last 12 bytes of a 44-byte pattern, so it does not repeat the key's first
    // bytes.
    const QByteArray key = pattern(32), nonce = pattern(44).right(12), in = pattern(size);
    QByteArray expected(size, Qt::Uninitialized);
    // libsodium with initial counter 0 gives the expected bytes independently of
    // primitives::chacha20Xor.
    crypto_stream_chacha20_ietf_xor_ic(reinterpret_cast<unsigned char*>(expected.data()), view(in).data(),
                                       std::size_t(size), view(nonce).data(), 0, view(key).data());
    const std::span<const std::uint8_t, 32> k(view(key).data(), 32);
    const std::span<const std::uint8_t, 12> n(view(nonce).data(), 12);
    QByteArray out(size, Qt::Uninitialized);
    primitives::chacha20Xor(k, n, view(in), reinterpret_cast<std::uint8_t*>(out.data()));
    QCOMPARE(out, expected);
    QByteArray inPlace = in;
    auto* p = reinterpret_cast<std::uint8_t*>(inPlace.data());
    primitives::chacha20Xor(k, n, {p, std::size_t(size)}, p);
    QCOMPARE(inPlace, expected);
  }

  // --- the envelope ------------------------------------------------------------

  // Packets computed outside this code base (HMAC-SHA-256 and ChaCha20 from
  // another implementation) for fixed inputs.
  void knownAnswer_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<quint32>("uid");
    QTest::addColumn<quint32>("exp");
    QTest::addColumn<quint8>("type");
    QTest::addColumn<quint32>("id");
    QTest::addColumn<quint32>("seq");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("packet");
    QTest::newRow("plain")
        << QByteArray("tidewell-test-key") << false << 0x01020304u << 0xA0B0C0D0u << quint8(4) << 0xDEADBEEFu
        << 7u << QByteArray("hello relay")
        << hex("54570401020304a0b0c0d0deadbeef0000000768656c6c6f2072656c61798b87d4b471b71f94");
    QTest::newRow("encrypted") << QByteArray("tidewell-test-key") << true << 0x01020304u << 0xA0B0C0D0u
                               << quint8(4) << 0xDEADBEEFu << 7u << QByteArray("hello relay")
                               << hex("54320401020304a0b0c0d0deadbeef000000074745a879dd52cc12b9c20fc93fdf4246"
                                      "91963c78a9b09183af23aa0d96fa8f");
    QTest::newRow("encrypted, empty key")
        << QByteArray() << true << 0u << 0u << quint8(1) << 0x11223344u << 0u << QByteArray("tw")
        << hex("54320100000000000000001122334400000000a8f26ff926de5e28e9c6"
               "3b6317dc100f1aa8fb9c87e9");
  }
  void knownAnswer() {
    QFETCH(QByteArray, key);
    QFETCH(bool, encrypt);
    QFETCH(quint32, uid);
    QFETCH(quint32, exp);
    QFETCH(quint8, type);
    QFETCH(quint32, id);
    QFETCH(quint32, seq);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, packet);
    const RelayCredential c = cred(key, encrypt, uid, exp);
    QCOMPARE(sealQ(c, type, id, seq, payload), packet);
    // Opening with the opposite encrypt flag shows that the packet's own format byte, not the
    // opener's flag, decides whether it is decrypted.
    const Packet p = Envelope::open(cred(key, !encrypt), view(packet));
    QCOMPARE(toQt(p.payload), payload);
    QCOMPARE(p.encrypted, encrypt);
  }

  // Every way of sealing gives the reference layout, and every way of opening
  // gives back what was sealed, over key lengths around the HMAC block size
  // and payloads around the ChaCha20 block size.
  void roundTrip_data() {
    QTest::addColumn<int>("keySize");
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<int>("payloadSize");
    for (int keySize : {0, 9, 32, 64, 65, 100})
      for (bool encrypt : {false, true})
        for (int payloadSize : {0, 1, 63, 64, 65, 1200})
          QTest::addRow("key %d, %s, payload %d", keySize, encrypt ? "encrypted" : "plain", payloadSize)
              << keySize << encrypt << payloadSize;
  }
  void roundTrip() {
    QFETCH(int, keySize);
    QFETCH(bool, encrypt);
    QFETCH(int, payloadSize);
    // Printable hex characters cut to keySize, so the key length matches the row exactly.
    const QByteArray key = pattern(keySize).toHex().left(keySize);
    const QByteArray payload = pattern(payloadSize);
    const RelayCredential c = cred(key, encrypt, 0xCAFEBABE, 0x5EEDF00D);
    const quint8 type = 12;
    // id has its top bit set and seq is the largest 32-bit value, so the big-endian fields are
    // checked at the ends of their range.
    const quint32 id = 0x80000001, seq = 0xFFFFFFFF;

    const QByteArray expected = referenceSeal(key, encrypt, 0xCAFEBABE, 0x5EEDF00D, type, id, seq, payload);
    // sealedSize must give the exact packet length: 1200 encrypted bytes make 19 + 12 + 1200 + 8 =
    // 1239.
    QCOMPARE(qsizetype(Envelope::sealedSize(std::size_t(payloadSize), encrypt)), expected.size());
    QCOMPARE(sealQ(c, type, id, seq, payload), expected);
    QCOMPARE(sealDatagram(c, type, id, seq, payload), expected);

    // Five spare bytes filled with 0x55 show that sealTo accepts a larger buffer and returns only
    // the length it wrote.
    QByteArray to(expected.size() + 5, '\x55');
    auto* buf = reinterpret_cast<std::uint8_t*>(to.data());
    QCOMPARE(Envelope::sealTo(c, type, id, seq, view(payload), {buf, std::size_t(to.size())}),
             std::size_t(expected.size()));
    QCOMPARE(to.left(expected.size()), expected);

    QByteArray inPlace(expected.size(), '\0');
    // In-place sealing expects the payload already at payloadOffset (19 plain, 31 encrypted) in a
    // buffer of exactly the sealed size. The header, nonce and tag are then written around it.
    inPlace.replace(qsizetype(Envelope::payloadOffset(encrypt)), payloadSize, payload);
    auto* ip = reinterpret_cast<std::uint8_t*>(inPlace.data());
    QCOMPARE(
        Envelope::sealInPlace(c, type, id, seq, {ip, std::size_t(inPlace.size())}, std::size_t(payloadSize)),
        std::size_t(expected.size()));
    QCOMPARE(inPlace, expected);

    // open ignores the opener's encrypt flag, uid and exp; the result carries
    // the opener's credential.
    for (bool openerEncrypts : {false, true}) {
      // The opener's uid 1 and exp 2 differ from the sealer's values, showing that open does not
      // check them.
      const RelayCredential opener = cred(key, openerEncrypts, 1, 2);
      const Packet p = Envelope::open(opener, view(expected));
      QCOMPARE(p.type, type);
      QCOMPARE(p.id, id);
      QCOMPARE(p.seq, seq);
      QCOMPARE(toQt(p.payload), payload);
      QCOMPARE(p.encrypted, encrypt);
      QVERIFY(p.credential == opener);
      QCOMPARE(toQt(p.credential.key()), key);
    }
    QCOMPARE(toQt(openDatagram(c, expected).payload), payload);

    QByteArray opened = expected;
    auto* op = reinterpret_cast<std::uint8_t*>(opened.data());
    // openInPlace decrypts inside the buffer.
    const PacketView v = Envelope::openInPlace(c, {op, std::size_t(opened.size())});
    QCOMPARE(v.type, type);
    QCOMPARE(v.id, id);
    QCOMPARE(v.seq, seq);
    QCOMPARE(v.encrypted, encrypt);
    QCOMPARE(toQt(v.payload), payload);
    // The payload span points into the caller's buffer at payloadOffset rather than into a copy.
    QCOMPARE(v.payload.data(), op + Envelope::payloadOffset(encrypt));

    // peekHeader reads the header without the key and returns a value that tests true only when
    // the header parses.
    const auto h = Envelope::peekHeader(view(expected));
    QVERIFY(h);
    QCOMPARE(h->encrypted, encrypt);
    QCOMPARE(h->type, type);
    QCOMPARE(h->uid, 0xCAFEBABEu);
    QCOMPARE(h->exp, 0x5EEDF00Du);
    QCOMPARE(h->id, id);
    QCOMPARE(h->seq, seq);
  }

  void emptyPayload_data() {
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<int>("size");
    // 27 is the 19-byte header plus the 8-byte tag; 39 adds the 12-byte nonce.
    QTest::newRow("plain") << false << 27;
    QTest::newRow("encrypted") << true << 39;
  }
  void emptyPayload() {
    QFETCH(bool, encrypt);
    QFETCH(int, size);
    const RelayCredential c = cred("k", encrypt);
    const QByteArray packet = sealQ(c, 2, 77, 5, {});
    QCOMPARE(packet.size(), size);
    const Packet p = Envelope::open(c, view(packet));
    QCOMPARE(p.type, quint8(2));
    QCOMPARE(p.id, 77u);
    QCOMPARE(p.seq, 5u);
    QVERIFY(p.payload.empty());
  }

  // Every failure and its reason, in the order the checks run.
  void rejects_data() {
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("reason");
    const QByteArray key("secret");
    // Both packets carry the same fields, so the plain one is 34 bytes (19 + 7 + 8) and the
    // encrypted one 46.
    const QByteArray plain = referenceSeal(key, false, 1, 2, 4, 3, 9, "payload");
    const QByteArray encrypted = referenceSeal(key, true, 1, 2, 4, 3, 9, "payload");

    QTest::newRow("empty") << QByteArray() << "short";
    QTest::newRow("26 bytes") << plain.left(26) << "short";
    // Length is checked before magic, so 26 bytes of garbage still report short.
    QTest::newRow("26 bytes, bad magic") << QByteArray(26, 'x') << "short";
    // 38 bytes with format '2' and a valid tag: the body cannot hold the nonce.
    QTest::newRow("38 encrypted bytes, valid tag") << retag(key, encrypted.left(38)) << "short";
    // 27 bytes pass the plain minimum and, once retagged, the tag check, then fail the encrypted
    // minimum of 39.
    QTest::newRow("27 encrypted bytes, valid tag") << retag(key, encrypted.left(27)) << "short";
    QTest::newRow("magic") << QByteArray("X" + plain.mid(1)) << "bad magic";
    QTest::newRow("format w") << QByteArray("Tw" + plain.mid(2)) << "bad magic";
    QTest::newRow("format 1") << QByteArray("T1" + plain.mid(2)) << "bad magic";
    // Magic is checked before the tag, so a valid tag does not hide a wrong first byte.
    QTest::newRow("magic, valid tag") << retag(key, "U" + plain.mid(1)) << "bad magic";
    QTest::newRow("truncated") << plain.chopped(1) << "bad tag";
    QTest::newRow("extended") << plain + '\0' << "bad tag";
    // These 34 bytes with format '2' would be too short for an encrypted packet, yet they report
    // bad tag. So the encrypted length check runs only after the tag verifies.
    QTest::newRow("plain sealed as encrypted") << QByteArray("T2" + plain.mid(2)) << "bad tag";
    QTest::newRow("other key") << referenceSeal("other", true, 1, 2, 4, 3, 9, "payload") << "bad tag";
    QByteArray forged = encrypted;
    // Byte 19 is the first nonce byte. Retagging passes the tag check, so the failure comes from
    // comparing the nonce with the one derived from the header.
    forged[19] = char(forged[19] ^ 0x01);
    QTest::newRow("forged nonce, valid tag") << retag(key, forged) << "bad nonce";
    QByteArray changedSeq = encrypted;
    // Byte 18 is the last byte of seq (bytes 15 to 18), which feeds the nonce derivation.
    changedSeq[18] = char(changedSeq[18] ^ 0x01);
    QTest::newRow("seq changed, valid tag") << retag(key, changedSeq) << "bad nonce";
    QByteArray changedType = encrypted;
    changedType[2] = char(5);
    QTest::newRow("type changed, valid tag") << retag(key, changedType) << "bad nonce";
    QTest::newRow("valid plain") << plain << "";
    QTest::newRow("valid encrypted") << encrypted << "";
  }
  void rejects() {
    QFETCH(QByteArray, packet);
    QFETCH(QString, reason);
    // Each row is opened with both an encrypting and a non-encrypting credential, showing that the
    // opener's flag changes no reason.
    const RelayCredential c = cred("secret", true);
    QCOMPARE(openReason(c, packet), reason);
    QCOMPARE(openReason(cred("secret", false), packet), reason);

    // The in-place variant agrees and leaves a rejected buffer untouched.
    QByteArray copy = packet;
    QString inPlaceReason;
    try {
      Envelope::openInPlace(c, {reinterpret_cast<std::uint8_t*>(copy.data()), std::size_t(copy.size())});
    } catch (const BadPacket& e) {
      inPlaceReason = QString::fromLatin1(e.what());
      // A rejected in-place open must leave the buffer as it was received.
      QCOMPARE(copy, packet);
    }
    // This check sits outside the catch, so rows that expect success also verify that no exception
    // was thrown.
    QCOMPARE(inPlaceReason, reason);
  }

  void badPacketIsRuntimeError() {
    try {
      // A default credential and an empty span; catching std::runtime_error requires BadPacket to
      // derive from it.
      Envelope::open(RelayCredential(), {});
      QFAIL("open accepted an empty datagram");
    } catch (const std::runtime_error& e) {
      QCOMPARE(QByteArray(e.what()), QByteArray("short"));
    }
  }

  // Flipping any single bit anywhere is detected: "bad magic" for the first
  // two bytes, "bad tag" everywhere else (header, nonce, ciphertext, tag).
  void everyBitFlip_data() {
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<int>("payloadSize");
    QTest::newRow("plain, empty") << false << 0;
    QTest::newRow("plain, 40 bytes") << false << 40;
    QTest::newRow("encrypted, empty") << true << 0;
    QTest::newRow("encrypted, 40 bytes") << true << 40;
  }
  void everyBitFlip() {
    QFETCH(bool, encrypt);
    QFETCH(int, payloadSize);
    const RelayCredential c = cred("flip-key", encrypt, 0x11111111, 0x22222222);
    const QByteArray packet = sealQ(c, 4, 0x01020304, 42, pattern(payloadSize));
    QCOMPARE(openReason(c, packet), QString());
    for (int byte = 0; byte < packet.size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        QByteArray flipped = packet;
        flipped[byte] = char(flipped[byte] ^ (1 << bit));
        // Flips in bytes 0 and 1 hit the magic. The tag covers every other byte, including the
        // nonce, so it fails before any nonce check.
        const QString expected = byte < 2 ? "bad magic" : "bad tag";
        // The failure message names the byte and bit, and calls open again to show the reason it
        // gave.
        if (openReason(c, flipped) != expected)
          QFAIL(qPrintable(QString("byte %1 bit %2: %3").arg(byte).arg(bit).arg(openReason(c, flipped))));
      }
    }
  }

  // The same (key, type, id, seq, payload) always gives the same bytes; a
  // change of type, id or seq gives a different nonce and key stream.
  void deterministic_data() {
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
  }
  void deterministic() {
    QFETCH(bool, encrypt);
    const QByteArray payload = pattern(100);
    const QByteArray a = sealQ(cred("k1", encrypt, 5, 6), 3, 10, 20, payload);
    QCOMPARE(sealQ(cred("k1", encrypt, 5, 6), 3, 10, 20, payload), a);
    if (!encrypt)
      return;
    // 19 is the offset of the nonce, and 12 + 100 spans the nonce and the ciphertext of the
    // 100-byte payload.
    const qsizetype body = 19;
    QVERIFY(sealQ(cred("k1", true, 5, 6), 3, 10, 21, payload).mid(body, 12 + 100) != a.mid(body, 12 + 100));
    QVERIFY(sealQ(cred("k1", true, 5, 6), 3, 11, 20, payload).mid(body, 12 + 100) != a.mid(body, 12 + 100));
    QVERIFY(sealQ(cred("k1", true, 5, 6), 11, 10, 20, payload).mid(body, 12 + 100) != a.mid(body, 12 + 100));
    // A different key changes the derived cipher key, and with it the nonce and key stream.
    QVERIFY(sealQ(cred("k2", true, 5, 6), 3, 10, 20, payload).mid(body, 12 + 100) != a.mid(body, 12 + 100));
    // uid and exp are only written, they take no part in the nonce.
    QCOMPARE(sealQ(cred("k1", true, 7, 8), 3, 10, 20, payload).mid(body, 12 + 100), a.mid(body, 12 + 100));
  }

  // A packet sealed with the empty key opens under the empty key (and, by
  // HMAC's zero padding, under keys made only of zero bytes up to 64 of
  // them), and under no other key.
  void emptyKey_data() {
    QTest::addColumn<QByteArray>("otherKey");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("one zero byte") << QByteArray(1, '\0') << "";
    QTest::newRow("64 zero bytes") << QByteArray(64, '\0') << "";
    QTest::newRow("65 zero bytes") << QByteArray(65, '\0') << "bad tag";
    QTest::newRow("x") << QByteArray("x") << "bad tag";
    QTest::newRow("space") << QByteArray(" ") << "bad tag";
    QTest::newRow("long") << pattern(100) << "bad tag";
  }
  void emptyKey() {
    QFETCH(QByteArray, otherKey);
    QFETCH(QString, reason);
    for (bool encrypt : {false, true}) {
      // Both packets are sealed the same way on each pass; only the opener's encrypt flag changes
      // with the loop.
      const QByteArray packet = sealQ(RelayCredential(), 1, 1, 0, "tw");
      const QByteArray encPacket = sealQ(cred({}, true), 1, 1, 0, "tw");
      QCOMPARE(openReason(cred(otherKey, encrypt), packet), reason);
      QCOMPARE(openReason(cred(otherKey, encrypt), encPacket), reason);
    }
  }

  void credential() {
    const RelayCredential none;
    QVERIFY(none.key().empty());
    QCOMPARE(none.uid(), 0u);
    QCOMPARE(none.exp(), 0u);
    QVERIFY(!none.encrypt());
    // A default credential equals one built from an empty key, zero uid and exp, and no
    // encryption.
    QVERIFY(none == RelayCredential(std::string_view(), 0, 0, false));

    RelayCredential c("abc", 1, 2, true);
    RelayCredential copy = c;
    QVERIFY(copy == c);
    copy.setKey(view("abd"));
    // Equality covers the key bytes: one differing byte makes the credentials unequal.
    QVERIFY(!(copy == c));
    QCOMPARE(toQt(c.key()), QByteArray("abc"));
    // A new key changes what the copy seals, not what the original seals.
    QVERIFY(sealQ(copy, 1, 1, 1, "x") != sealQ(c, 1, 1, 1, "x"));
    QCOMPARE(openReason(c, sealQ(c, 1, 1, 1, "x")), QString());
    // The copy's new key does not open what the original sealed.
    QCOMPARE(openReason(copy, sealQ(c, 1, 1, 1, "x")), QString("bad tag"));

    // The explicit length keeps the leading NUL byte, which a C-string constructor would stop at,
    // and makeCredential must keep it.
    const RelayCredential made = makeCredential(QByteArray("\x00key", 4), 7, 8, true);
    QCOMPARE(toQt(made.key()), QByteArray("\x00key", 4));
    QVERIFY(made == RelayCredential(view(QByteArray("\x00key", 4)), 7, 8, true));

    const RelayCredential fromSecret = credentialFromSecret(QStringLiteral("senha-çã"));
    // The key is the secret's UTF-8 bytes, so the non-ASCII characters take more than one byte
    // each.
    QCOMPARE(toQt(fromSecret.key()), QStringLiteral("senha-çã").toUtf8());
    QVERIFY(!fromSecret.encrypt());
    QCOMPARE(fromSecret.uid(), 0u);
  }

  void bufferTooSmall() {
    // A 12-byte encrypted payload needs 19 + 12 + 12 + 8 = 51 bytes, one more than buf holds.
    const RelayCredential c("k", 0, 0, true);
    std::uint8_t buf[50];
    const QByteArray payload(12, 'p'); // needs 51 bytes
    QVERIFY_THROWS_EXCEPTION(std::length_error, Envelope::sealTo(c, 1, 1, 1, view(payload), buf));
    QVERIFY_THROWS_EXCEPTION(std::length_error, Envelope::sealInPlace(c, 1, 1, 1, buf, 12));
    // An 11-byte payload needs exactly 50 bytes, so the whole buffer is used and its length
    // returned.
    QCOMPARE(Envelope::sealInPlace(c, 1, 1, 1, buf, 11), std::size_t(50));
  }

  void peekHeaderRejects() {
    // 26 bytes is below the 27-byte minimum. peekHeader checks length and magic but no tag, so
    // zero-filled fields pass.
    QVERIFY(!Envelope::peekHeader(view(QByteArray(26, 'T'))));
    QVERIFY(!Envelope::peekHeader(view(QByteArray("TX" + QByteArray(25, '\0')))));
    QVERIFY(Envelope::peekHeader(view(QByteArray("TW" + QByteArray(25, '\0')))));
  }

  // Per datagram only the result buffer is allocated: one allocation for a
  // sealed vector or a non-empty opened payload, none for the in-place forms
  // and none for copying the credential into the opened packet.
  void allocations_data() {
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
  }
  void allocations() {
    QFETCH(bool, encrypt);
    // The 80-byte key is longer than the HMAC block, so the counted calls run with a key that is
    // hashed.
    const RelayCredential c(pattern(80).toStdString(), 1, 2, encrypt);
    const Bytes payload = toBytes(pattern(1200));
    // Warm-up seals run before any counting, so one-time setup allocations are left out.
    Bytes packet = Envelope::seal(c, 4, 1, 1, payload); // warm-up
    Bytes empty = Envelope::seal(c, 4, 1, 1, {});
    Bytes out(packet.size());

    // Counts the operator new calls made while f runs; the counter is reset to zero each time.
    auto count = [](auto&& f) {
      g_allocations = 0;
      g_counting = true;
      f();
      g_counting = false;
      return g_allocations.load();
    };
    // One allocation, for the returned vector; move-assigning it into packet allocates nothing
    // more.
    QCOMPARE(count([&] { packet = Envelope::seal(c, 4, 1, 2, payload); }), 1L);
    QCOMPARE(count([&] { Envelope::sealTo(c, 4, 1, 3, payload, out); }), 0L);
    QCOMPARE(count([&] { Envelope::sealInPlace(c, 4, 1, 3, out, payload.size()); }), 0L);
    // Opening a non-empty packet allocates only its payload vector; the empty-payload open below
    // allocates nothing.
    QCOMPARE(count([&] { QCOMPARE(Envelope::open(c, packet).payload.size(), payload.size()); }), 1L);
    QCOMPARE(count([&] { QVERIFY(Envelope::open(c, empty).payload.empty()); }), 0L);
    QCOMPARE(count([&] { QCOMPARE(Envelope::openInPlace(c, out).payload.size(), payload.size()); }), 0L);
    QCOMPARE(count([&] {
               // Copying the credential, as open does into each Packet, must not allocate even
               // with an 80-byte key.
               const RelayCredential copy = c;
               QVERIFY(copy.encrypt() == encrypt);
             }),
             0L);
  }
};

// Runs the slots without a GUI application object. The moc include supplies the Q_OBJECT metadata
// for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(TstEnvelope)
#include "tst_envelope.moc"
