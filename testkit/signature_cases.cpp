#include "signature_cases.h"

#include <stdexcept>

#include <openssl/err.h>

#include "openssl_ptr.h"

namespace tse {
namespace {

using BnCtxPtr = OpenSslPtr<BN_CTX, BN_CTX_free>;

BignumPtr number(ByteView bytes)
{
    BignumPtr out(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!out) throw std::bad_alloc();
    return out;
}

// The number in `size` octets; all 0xff when it does not fit, which is
// above the order as well.
Bytes octets(const BIGNUM* value, size_t size)
{
    Bytes out(size, 0xff);
    if (!BN_is_negative(value) && static_cast<size_t>(BN_num_bytes(value)) <= size) {
        BN_bn2binpad(value, out.data(), static_cast<int>(size));
    }
    return out;
}

Bytes randomBytes(std::mt19937_64& random, size_t size)
{
    Bytes out(size);
    for (uint8_t& byte : out) byte = static_cast<uint8_t>(random());
    return out;
}

void require(bool done)
{
    if (!done) throw std::bad_alloc();
}

// A point of the curve whose x lies in [n, p): about half of all x are
// on the curve, so a few random tries find one.
EcPointPtr pointAboveOrder(const EC_GROUP* group, BN_CTX* ctx, std::mt19937_64& random)
{
    const BIGNUM* order = EC_GROUP_get0_order(group);
    BignumPtr p(BN_new()), span(BN_new()), x(BN_new());
    EcPointPtr point(EC_POINT_new(group));
    require(p && span && x && point && EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, ctx) == 1);
    if (BN_cmp(p.get(), order) <= 0) throw std::runtime_error("the curve has no x at or above its order");
    require(BN_sub(span.get(), p.get(), order) == 1);
    for (int tries = 0; tries < 1000; ++tries) {
        const BignumPtr drawn = number(randomBytes(random, static_cast<size_t>(BN_num_bytes(p.get()))));
        require(BN_mod(x.get(), drawn.get(), span.get(), ctx) == 1 && BN_add(x.get(), x.get(), order) == 1);
        const int odd = static_cast<int>(random() & 1);
        if (EC_POINT_set_compressed_coordinates(group, point.get(), x.get(), odd, ctx) == 1) return point;
        ERR_clear_error();
    }
    throw std::runtime_error("no point with x above the order found");
}

Bytes uncompressed(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx)
{
    Bytes out(EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx));
    require(!out.empty() &&
            EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) == out.size());
    return out;
}

// Private keys found by trying small scalars until the public x lay on the
// other 256-bit curve as well.
const char* const TWIN_X_SECP256R1 = "-----BEGIN EC PRIVATE KEY-----\n"
                                     "MHcCAQEEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABADoAoGCCqGSM49\n"
                                     "AwEHoUQDQgAEVbnTETZ33lMl0sOri68T7YFNkm0skRR1we+qd9XhaNll6lg6gTsr\n"
                                     "TOExXisWvM3r6gmWlrtFcFrHS+7oyXTI8A==\n"
                                     "-----END EC PRIVATE KEY-----\n";
const char* const TWIN_X_BRAINPOOLP256R1 = "-----BEGIN EC PRIVATE KEY-----\n"
                                           "MHgCAQEEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABABoAsGCSskAwMC\n"
                                           "CAEBB6FEA0IABBMUncjQtp0E/LV0SLpTMQNORsagbbXWLnkmuYvz5QbhOzkwIHqT\n"
                                           "RFmgMK4H2iGZs0iCBogfLIDpbOdGOKOYwUA=\n"
                                           "-----END EC PRIVATE KEY-----\n";

// Hash values where the verification's arithmetic meets its edges: u1 = 0
// (e = 0 and e = n) and a sum at infinity.
void addEdgeHashes(const Signer& signer, Hash hash, const BIGNUM* r, const BIGNUM* s, std::vector<SignatureCase>& cases)
{
    const PublicKey& key = signer.publicKey();
    const size_t half = key.curveInfo().fieldSize;
    const EcGroupPtr group(EC_GROUP_new_by_curve_name(key.curveInfo().nid));
    if (!group) throw std::bad_alloc();
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    const int orderBits = BN_num_bits(order);
    // Hash values that make u1 zero: e = 0 and e = n, as many octets as the
    // order has (shifted as the truncation to the order's bits expects).
    const size_t orderBytes = static_cast<size_t>((orderBits + 7) / 8);
    const Bytes zeroHash(orderBytes, 0);
    cases.push_back(SignatureCase{"u1 = 0 (e = 0), valid", hash, zeroHash, true, signer.signDigestPlain(zeroHash)});
    BignumPtr shiftedOrder(BN_dup(order));
    if (!shiftedOrder ||
        !BN_lshift(shiftedOrder.get(), shiftedOrder.get(), static_cast<int>(8 * orderBytes) - orderBits)) {
        throw std::bad_alloc();
    }
    const Bytes orderHash = octets(shiftedOrder.get(), orderBytes);
    cases.push_back(SignatureCase{"u1 = 0 (e = n), valid", hash, orderHash, true, signer.signDigestPlain(orderHash)});

    // R = u1·G + u2·Q = (e + r·d)/s · G is the point at infinity when
    // e = -r·d mod n, for any s.
    const BignumPtr d = number(signer.privateScalar());
    BignumPtr e(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!e || !BN_mod_mul(e.get(), r, d.get(), order, ctx.get()) ||
        !BN_mod_sub(e.get(), order, e.get(), order, ctx.get()) ||
        !BN_lshift(e.get(), e.get(), static_cast<int>(8 * orderBytes) - orderBits)) {
        throw std::bad_alloc();
    }
    Bytes infinity = octets(r, half);
    const Bytes sBytes = octets(s, half);
    infinity.insert(infinity.end(), sBytes.begin(), sBytes.end());
    cases.push_back(SignatureCase{"sum at infinity", hash, octets(e.get(), orderBytes), true, infinity});
}

}  // namespace

std::vector<SignatureCase> signatureCases(const Signer& signer, const Signer& other, std::mt19937_64& random)
{
    const PublicKey& key = signer.publicKey();
    const size_t half = key.curveInfo().fieldSize;
    const EcGroupPtr group(EC_GROUP_new_by_curve_name(key.curveInfo().nid));
    if (!group) throw std::bad_alloc();
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    const auto hash = static_cast<Hash>(random() % 8);
    const Bytes message = randomBytes(random, random() % 300);
    const Bytes signature = signer.signPlain(hash, message);
    const BignumPtr r = number(ByteView(signature).sub(0, half));
    const BignumPtr s = number(ByteView(signature).sub(half, half));

    std::vector<SignatureCase> cases;
    const auto add = [&](std::string kind, const BIGNUM* caseR, const BIGNUM* caseS) {
        Bytes bytes = octets(caseR, half);
        const Bytes sBytes = octets(caseS, half);
        bytes.insert(bytes.end(), sBytes.begin(), sBytes.end());
        cases.push_back(SignatureCase{std::move(kind), hash, message, false, std::move(bytes)});
    };
    const auto changed = [&](const BIGNUM* base, int delta, bool addOrder) {
        BignumPtr out(BN_dup(base));
        if (!out || (delta > 0 && !BN_add_word(out.get(), 1)) || (delta < 0 && !BN_sub_word(out.get(), 1)) ||
            (addOrder && !BN_add(out.get(), out.get(), order))) {
            throw std::bad_alloc();
        }
        return out;
    };
    BignumPtr zero(BN_new()), all(BN_new()), twin(BN_new());
    if (!zero || !all || !twin || !BN_sub(twin.get(), order, s.get())) throw std::bad_alloc();
    BN_zero(zero.get());

    add("valid", r.get(), s.get());
    add("s replaced by n - s (also valid)", r.get(), twin.get());
    add("r = 0", zero.get(), s.get());
    add("s = 0", r.get(), zero.get());
    add("r = n", order, s.get());
    add("s = n", r.get(), order);
    add("r + n", changed(r.get(), 0, true).get(), s.get());
    add("s + n", r.get(), changed(s.get(), 0, true).get());
    add("r + 1", changed(r.get(), 1, false).get(), s.get());
    add("r - 1", changed(r.get(), -1, false).get(), s.get());
    add("s + 1", r.get(), changed(s.get(), 1, false).get());
    add("s - 1", r.get(), changed(s.get(), -1, false).get());
    add("r and s swapped", s.get(), r.get());
    add("all ones", number(Bytes(half, 0xff)).get(), number(Bytes(half, 0xff)).get());
    const Bytes noise = randomBytes(random, 2 * half);
    cases.push_back(SignatureCase{"random r and s", hash, message, false, noise});

    Bytes otherMessage = message;
    otherMessage.push_back(static_cast<uint8_t>(random()));
    cases.push_back(SignatureCase{"another message", hash, otherMessage, false, signature});
    cases.push_back(SignatureCase{"another key", hash, message, false, other.signPlain(hash, message)});
    Bytes shorter = signature;
    shorter.pop_back();
    cases.push_back(SignatureCase{"one octet short", hash, message, false, shorter});

    addEdgeHashes(signer, hash, r.get(), s.get(), cases);
    return cases;
}

bool referenceVerdict(const PublicKey& key, const SignatureCase& signatureCase)
{
    const size_t half = key.curveInfo().fieldSize;
    if (signatureCase.signature.size() != 2 * half) return false;
    EcdsaSigPtr object(ECDSA_SIG_new());
    BignumPtr r = number(ByteView(signatureCase.signature).sub(0, half));
    BignumPtr s = number(ByteView(signatureCase.signature).sub(half, half));
    if (!object || ECDSA_SIG_set0(object.get(), r.get(), s.get()) != 1) throw std::bad_alloc();
    (void)r.release();  // the signature object owns them now
    (void)s.release();
    int result = 0;
    unsigned char* der = nullptr;
    const int size = i2d_ECDSA_SIG(object.get(), &der);
    if (size <= 0) throw std::bad_alloc();
    if (signatureCase.prehashed) {
        EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.evpKey(), nullptr));
        if (context && EVP_PKEY_verify_init(context.get()) == 1) {
            result = EVP_PKEY_verify(context.get(), der, static_cast<size_t>(size), signatureCase.data.data(),
                                     signatureCase.data.size());
        }
    } else {
        EvpMdCtxPtr md(EVP_MD_CTX_new());
        if (md &&
            EVP_DigestVerifyInit(md.get(), nullptr, hashFunction(signatureCase.hash), nullptr, key.evpKey()) == 1) {
            result = EVP_DigestVerify(md.get(), der, static_cast<size_t>(size), signatureCase.data.data(),
                                      signatureCase.data.size());
        }
    }
    OPENSSL_free(der);
    ERR_clear_error();
    return result == 1;
}

CraftedSignature signatureWithLargeX(Curve curve, std::mt19937_64& random)
{
    const EcGroupPtr group(EC_GROUP_new_by_curve_name(curveInfo(curve).nid));
    BnCtxPtr ctx(BN_CTX_new());
    require(group && ctx);
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    const size_t half = curveInfo(curve).fieldSize;
    const EcPointPtr point = pointAboveOrder(group.get(), ctx.get(), random);
    const Bytes message = randomBytes(random, 1 + random() % 200);
    const BignumPtr e = number(sha256(message));
    BignumPtr x(BN_new()), r(BN_new()), s(BN_new()), w(BN_new()), u1(BN_new()), u2(BN_new());
    require(x && r && s && w && u1 && u2 &&
            EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, ctx.get()) == 1 &&
            BN_sub(r.get(), x.get(), order) == 1);
    const BignumPtr drawn = number(randomBytes(random, half));
    require(BN_mod(s.get(), drawn.get(), order, ctx.get()) == 1);
    if (BN_is_zero(s.get())) require(BN_one(s.get()) == 1);
    // u1 = e/s, u2 = r/s; then Q = (R - u1·G)/u2, so that u1·G + u2·Q = R.
    require(BN_mod_inverse(w.get(), s.get(), order, ctx.get()) != nullptr &&
            BN_mod_mul(u1.get(), e.get(), w.get(), order, ctx.get()) == 1 &&
            BN_mod_mul(u2.get(), r.get(), w.get(), order, ctx.get()) == 1 &&
            BN_mod_inverse(u2.get(), u2.get(), order, ctx.get()) != nullptr);
    EcPointPtr q(EC_POINT_new(group.get())), rest(EC_POINT_new(group.get()));
    require(q && rest && EC_POINT_mul(group.get(), rest.get(), u1.get(), nullptr, nullptr, ctx.get()) == 1 &&
            EC_POINT_invert(group.get(), rest.get(), ctx.get()) == 1 &&
            EC_POINT_add(group.get(), rest.get(), point.get(), rest.get(), ctx.get()) == 1 &&
            EC_POINT_mul(group.get(), q.get(), nullptr, rest.get(), u2.get(), ctx.get()) == 1);
    const Result<PublicKey> key = keyFromPoint(uncompressed(group.get(), q.get(), ctx.get()), curve);
    if (!key) throw std::runtime_error("the crafted key is no key: " + key.error().message);
    Bytes signature = octets(r.get(), half);
    const Bytes sBytes = octets(s.get(), half);
    signature.insert(signature.end(), sBytes.begin(), sBytes.end());
    return {*key, SignatureCase{"x(R) >= n, valid", Hash::Sha256, message, false, std::move(signature)}};
}

Signer signerWithTwinX(Curve curve)
{
    if (curve == Curve::Secp256r1) return Signer::fromPem(TWIN_X_SECP256R1);
    if (curve == Curve::BrainpoolP256r1) return Signer::fromPem(TWIN_X_BRAINPOOLP256R1);
    throw std::invalid_argument("only the 256-bit curves share their x");
}

}  // namespace tse
