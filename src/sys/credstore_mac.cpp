// The credential store on macOS: generic-password items of the login Keychain under
// the service "Marrowick", the item's account being the reference name. The secret is
// only ever the item's data. Calls never show a prompt (a locked Keychain fails at
// once instead), which is what bounds them: `timeout_s` has nothing left to limit.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <stdexcept>
#include <string>

#include "sys/credstore.h"

namespace mw::credstore {

namespace {

constexpr const char* kService = "Marrowick";

// Releases a Core Foundation object when the scope ends.
template <typename T>
class Ref {
 public:
  explicit Ref(T r = nullptr) : r_(r) {}
  ~Ref() {
    if (r_) CFRelease(r_);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T get() const { return r_; }
  T* out() { return &r_; }

 private:
  T r_;
};

CFStringRef cf_string(const std::string& s) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()),
                                 static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false);
}

std::string std_string(CFStringRef s) {
  if (!s) return "";
  CFIndex len = CFStringGetLength(s);
  CFIndex max = CFStringGetMaximumSizeForEncoding(len, kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(max), '\0');
  if (!CFStringGetCString(s, out.data(), max, kCFStringEncodingUTF8)) return "";
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

[[noreturn]] void fail(OSStatus st) {
  if (st == errSecInteractionNotAllowed || st == errSecAuthFailed)
    throw std::runtime_error("系统钥匙串已锁定，请先解锁钥匙串后重试");
  Ref<CFStringRef> msg(SecCopyErrorMessageString(st, nullptr));
  std::string text = std_string(msg.get());
  throw std::runtime_error("系统钥匙串出错：" +
                           (text.empty() ? "错误 " + std::to_string(st) : text));
}

// The query that names one item: class, service and account, and no user interface.
CFMutableDictionaryRef item_query(const std::string& name) {
  CFMutableDictionaryRef q = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  Ref<CFStringRef> service(cf_string(kService));
  Ref<CFStringRef> account(cf_string(name));
  CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q, kSecAttrService, service.get());
  CFDictionarySetValue(q, kSecAttrAccount, account.get());
  CFDictionarySetValue(q, kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
  return q;
}

}  // namespace

void put(const std::string& name, const std::string& secret, double) {
  Ref<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(secret.data()),
                                   static_cast<CFIndex>(secret.size())));
  Ref<CFMutableDictionaryRef> query(item_query(name));
  Ref<CFMutableDictionaryRef> change(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(change.get(), kSecValueData, data.get());
  OSStatus st = SecItemUpdate(query.get(), change.get());
  if (st == errSecItemNotFound) {
    CFDictionarySetValue(query.get(), kSecValueData, data.get());
    CFDictionarySetValue(query.get(), kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked);
    st = SecItemAdd(query.get(), nullptr);
  }
  if (st != errSecSuccess) fail(st);
}

std::optional<std::string> get(const std::string& name, double) {
  Ref<CFMutableDictionaryRef> query(item_query(name));
  CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
  Ref<CFTypeRef> result;
  OSStatus st = SecItemCopyMatching(query.get(), result.out());
  if (st == errSecItemNotFound) return std::nullopt;
  if (st != errSecSuccess) fail(st);
  if (!result.get() || CFGetTypeID(result.get()) != CFDataGetTypeID()) return std::string();
  auto data = static_cast<CFDataRef>(result.get());
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<size_t>(CFDataGetLength(data)));
}

void del(const std::string& name, double) {
  Ref<CFMutableDictionaryRef> query(item_query(name));
  OSStatus st = SecItemDelete(query.get());
  if (st != errSecSuccess && st != errSecItemNotFound) fail(st);
}

}  // namespace mw::credstore
