// SRTP protection and unprotection per packet, beside OpenSSL EVP running the
// same cipher and MAC on the same bytes (the floor any transform on OpenSSL
// can reach) and Debian's libsrtp2 (built on NSS) for reference: 200- and
// 1,200-byte RTP packets, AES_CM_128_HMAC_SHA1_80 and AEAD_AES_128_GCM.
//
//   cmake --preset bench && cmake --build build/bench --target srtp_bench && build/bench/bench/srtp_bench
//
// The target: our transforms cost at most 1.3 times the EVP floor.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "rtsplib/srtp/context.hpp"

namespace {

using rivelka::srtp::Context;
using rivelka::srtp::Profile;

constexpr uint32_t kSSRC = 0x12345678;
// Packets unprotected per refill of the batch (the refill is not timed).
constexpr size_t kBatch = 4096;

// An RTP packet of `size` bytes in all: a 12-byte header and a payload.
std::vector<uint8_t> Packet(size_t size) {
  // `size` must be at least 12, since the header bytes are written without a check. The vector
  // starts zeroed, so the timestamp in bytes 4 to 7 stays 0.
  std::vector<uint8_t> p(size);
  // 0x80 is RTP version 2 with no padding, extension or CSRCs, which keeps the header at exactly
  // 12 bytes, the offset EVPFloor::Run relies on.
  p[0] = 0x80;
  p[1] = 96;
  p[8] = kSSRC >> 24;
  p[9] = kSSRC >> 16 & 0xff;
  p[10] = kSSRC >> 8 & 0xff;
  p[11] = kSSRC & 0xff;
  for (size_t i = 12; i < size; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// Big-endian, as RTP puts it on the wire: 0x1234 gives p[2] = 0x12 and p[3] = 0x34.
void SetSeq(uint8_t* p, uint16_t seq) {
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
}

std::vector<uint8_t> Key(Profile p) {
  // Master key followed by master salt: 16 + 12 bytes for GCM, 16 + 14 for AES_CM. The bytes are
  // deterministic, so separately built sender and receiver contexts agree.
  std::vector<uint8_t> k(p == Profile::AEAD_AES_128_GCM ? 28 : 30);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(3 * i + 1);
  return k;
}

// Any argument other than 0 selects GCM.
Profile ProfileOf(int64_t arg) { return arg == 0 ? Profile::AES_CM_128_HMAC_SHA1_80 : Profile::AEAD_AES_128_GCM; }

void Label(benchmark::State& state) {
  state.SetLabel(std::string(rivelka::srtp::ProfileName(ProfileOf(state.range(0)))) + " " +
                 std::to_string(state.range(1)) + " B");
  // Throughput counts the plain RTP packet, not the tag added to it, so rows of the same size
  // compare directly. Called after the loop, when iterations() is final.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_OursProtect(benchmark::State& state) {
  const Profile profile = ProfileOf(state.range(0));
  const auto plain = Packet(static_cast<size_t>(state.range(1)));
  auto ctx = Context::New(profile, Key(profile), {});
  std::vector<uint8_t> buf(plain.size() + rivelka::srtp::MaxRTPTrailer);
  uint16_t seq = 0;
  for (auto _ : state) {
    // Protection overwrites the buffer in place, so each iteration starts again from the
    // plaintext. The copy is timed here and in the EVP and libsrtp2 protect loops alike.
    std::memcpy(buf.data(), plain.data(), plain.size());
    // The sequence number must advance for every packet; after 65535 it wraps to 0, which SRTP
    // takes as a rollover.
    SetSeq(buf.data(), seq++);
    auto n = (*ctx)->ProtectRTP(buf, plain.size());
    benchmark::DoNotOptimize(n);
  }
  Label(state);
}

void BM_OursUnprotect(benchmark::State& state) {
  const Profile profile = ProfileOf(state.range(0));
  const auto plain = Packet(static_cast<size_t>(state.range(1)));
  // Two contexts with the same key, one per direction: `out` only protects and `in` only
  // unprotects, so each keeps its own sequence state.
  auto out = Context::New(profile, Key(profile), {});
  auto in = Context::New(profile, Key(profile), {});
  std::vector<std::vector<uint8_t>> batch(kBatch, std::vector<uint8_t>(plain.size() + rivelka::srtp::MaxRTPTrailer));
  std::vector<size_t> lens(kBatch);
  // Starting at the end of the batch makes the first iteration fill it.
  size_t next = kBatch;
  uint16_t seq = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) {
        std::memcpy(batch[i].data(), plain.data(), plain.size());
        // `seq` runs on across refills, so the receiver never meets a replayed packet; a wrap
        // comes every 65536 / 4096 = 16 refills.
        SetSeq(batch[i].data(), seq++);
        // Keeps the protected length, tag included: 1200 bytes become 1210 with the 80-bit tag and
        // 1216 with GCM.
        lens[i] = *(*out)->ProtectRTP(batch[i], plain.size());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto n = (*in)->UnprotectRTP({batch[next].data(), lens[next]});
    if (!n) state.SkipWithError("unprotect failed");
    ++next;
  }
  Label(state);
}

// The EVP floor: the cipher over the payload and, for AES_CM, HMAC-SHA1
// over the header, payload and ROC, with contexts keyed once.
struct EVPFloor {
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC* mac_alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Members are initialised in declaration order, so `mac_alg` has to stay above `mac`.
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(mac_alg);
  bool gcm;

  EVPFloor(Profile p, bool encrypt) : gcm(p == Profile::AEAD_AES_128_GCM) {
    const uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, gcm ? "AES-128-GCM" : "AES-128-CTR", nullptr);
    // Sets the key and direction but no IV, so the key schedule is paid for once and Run supplies
    // the IV. AES-128 reads the first 16 bytes of `key`; the HMAC below uses all 20.
    EVP_CipherInit_ex(cipher, c, nullptr, key, nullptr, encrypt ? 1 : 0);
    // The context holds its own reference to the fetched cipher, so this one can go.
    EVP_CIPHER_free(c);
    char digest[] = "SHA1";
    // A length of 0 makes OpenSSL measure the string itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac, key, sizeof(key), params);
  }
  ~EVPFloor() {
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(mac_alg);
    EVP_CIPHER_CTX_free(cipher);
  }

  void Run(uint8_t* p, size_t len, uint8_t* tag) {
    const uint8_t iv[16] = {};
    int out = 0;
    // Null cipher and key keep those already set, and -1 keeps the direction; only the IV is
    // reset. GCM reads 12 of the 16 bytes, its default IV length.
    EVP_CipherInit_ex(cipher, nullptr, nullptr, nullptr, iv, -1);
    if (gcm) {
      // A null output buffer feeds the 12 header bytes as additional authenticated data, which
      // must come before the payload.
      EVP_CipherUpdate(cipher, nullptr, &out, p, 12);
      EVP_CipherUpdate(cipher, p + 12, &out, p + 12, static_cast<int>(len - 12));
      if (EVP_CIPHER_CTX_is_encrypting(cipher) == 1) {
        // The tag can be read only after the final call, which itself writes no bytes in GCM.
        EVP_CipherFinal_ex(cipher, p + len, &out);
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, tag);
      } else {
        // When decrypting, the expected tag has to be set before the final call compares it.
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16, tag);
        benchmark::DoNotOptimize(EVP_CipherFinal_ex(cipher, p + len, &out));  // fails: the tag is made up
      }
    } else {
      EVP_CipherUpdate(cipher, p + 12, &out, p + 12, static_cast<int>(len - 12));
      const uint8_t roc[4] = {};
      size_t n = 0;
      uint8_t full[20];
      // A null key restarts the HMAC with the key given in the constructor.
      EVP_MAC_init(mac, nullptr, 0, nullptr);
      EVP_MAC_update(mac, p, len);
      EVP_MAC_update(mac, roc, sizeof(roc));
      EVP_MAC_final(mac, full, &n, sizeof(full));
      // HMAC-SHA1 yields 20 bytes; the profile sends the first 80 bits.
      std::memcpy(tag, full, 10);
    }
  }
};

// Shared body of both EVP benchmarks. Decryption simply runs over plaintext: the floor has no
// replay state and needs the work, not a valid result, so no batch is prepared.
void EVPBench(benchmark::State& state, bool encrypt) {
  const Profile profile = ProfileOf(state.range(0));
  const auto plain = Packet(static_cast<size_t>(state.range(1)));
  EVPFloor floor(profile, encrypt);
  std::vector<uint8_t> buf(plain.size() + 16);
  uint8_t tag[16] = {};
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), plain.data(), plain.size());
    SetSeq(buf.data(), seq++);
    floor.Run(buf.data(), plain.size(), tag);
    benchmark::DoNotOptimize(tag);
  }
  Label(state);
}

void BM_EVPProtect(benchmark::State& state) { EVPBench(state, true); }
void BM_EVPUnprotect(benchmark::State& state) { EVPBench(state, false); }

// libsrtp2 with one session per direction, as our tests use it.
struct LibSRTP {
  srtp_t session = nullptr;
  std::vector<uint8_t> key;
  LibSRTP(Profile p, bool sender) : key(Key(p)) {
    // A function-local static, so the library is initialised once per process, before the first
    // session is created.
    static const srtp_err_status_t init = srtp_init();
    (void)init;
    // Value-initialised, so `next` is null and the policy list ends after this entry.
    srtp_policy_t policy{};
    if (p == Profile::AEAD_AES_128_GCM) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    // The wildcard matches whatever SSRC arrives, but a session then serves one direction only.
    policy.ssrc.type = sender ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key.data();
    policy.window_size = 1024;
    srtp_create(&session, &policy);
  }
  ~LibSRTP() { srtp_dealloc(session); }
};

void BM_LibSRTPProtect(benchmark::State& state) {
  const Profile profile = ProfileOf(state.range(0));
  const auto plain = Packet(static_cast<size_t>(state.range(1)));
  LibSRTP ctx(profile, true);
  std::vector<uint8_t> buf(plain.size() + SRTP_MAX_TRAILER_LEN);
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), plain.data(), plain.size());
    SetSeq(buf.data(), seq++);
    // srtp_protect reads the plain length from `n` and writes back the protected one, so it is
    // reset for each packet.
    int n = static_cast<int>(plain.size());
    benchmark::DoNotOptimize(srtp_protect(ctx.session, buf.data(), &n));
  }
  Label(state);
}

void BM_LibSRTPUnprotect(benchmark::State& state) {
  const Profile profile = ProfileOf(state.range(0));
  const auto plain = Packet(static_cast<size_t>(state.range(1)));
  LibSRTP out(profile, true);
  LibSRTP in(profile, false);
  std::vector<std::vector<uint8_t>> batch(kBatch, std::vector<uint8_t>(plain.size() + SRTP_MAX_TRAILER_LEN));
  std::vector<int> lens(kBatch);
  size_t next = kBatch;
  uint16_t seq = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) {
        std::memcpy(batch[i].data(), plain.data(), plain.size());
        SetSeq(batch[i].data(), seq++);
        lens[i] = static_cast<int>(plain.size());
        // lens[i] goes in as the plain length and comes out as the protected one, which
        // srtp_unprotect later takes as its input.
        srtp_protect(out.session, batch[i].data(), &lens[i]);
      }
      next = 0;
      state.ResumeTiming();
    }
    if (srtp_unprotect(in.session, batch[next].data(), &lens[next]) != srtp_err_status_ok) {
      state.SkipWithError("unprotect failed");
    }
    ++next;
  }
  Label(state);
}

// Arguments: profile (0 AES_CM_128_HMAC_SHA1_80, 1 AEAD_AES_128_GCM), packet size.
void Sizes(benchmark::internal::Benchmark* b) {
  // Four runs per benchmark, with the profile in range(0) and the size in range(1), the order
  // Label and the benchmarks read them.
  for (int p : {0, 1}) {
    for (int size : {200, 1200}) b->Args({p, size});
  }
}

// Benchmarks run in registration order, so each direction prints its EVP floor first. Compare rows
// with equal arguments: over a floor of 100 ns, the target allows 130 ns.
BENCHMARK(BM_EVPProtect)->Apply(Sizes);
BENCHMARK(BM_OursProtect)->Apply(Sizes);
BENCHMARK(BM_LibSRTPProtect)->Apply(Sizes);
BENCHMARK(BM_EVPUnprotect)->Apply(Sizes);
BENCHMARK(BM_OursUnprotect)->Apply(Sizes);
BENCHMARK(BM_LibSRTPUnprotect)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
