// XML of bucket answers, parsed only after declarations of document types and
// entities have been refused, so no answer can make the parser fetch or expand anything.
#pragma once
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace mw::s3detail {

// Throws UnsafeXml for a document with "<!DOCTYPE" or "<!ENTITY" (any case), and
// std::runtime_error when the bytes are not well-formed XML.
std::unique_ptr<pugi::xml_document> parse_xml(std::string_view raw);

// The element name after its namespace prefix.
std::string_view local_name(const pugi::xml_node& n);

// Calls fn(element) for every element below `root`, in document order.
template <typename F>
void each_element(const pugi::xml_node& root, F&& fn) {
  // Iterative walk: an answer may nest deeply and must not exhaust the stack.
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element) fn(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

// The Code and Message of an S3 error document: every element in document order, the
// last of each name winning (an element without text gives "").
struct ErrorFields {
  std::string code, msg;
};
ErrorFields error_fields(const pugi::xml_document& doc);

// The UploadId of an initiated multipart upload (the first one in document order);
// "" when the answer holds none or is not safe, well-formed XML.
std::string upload_id(const std::string& body);

// Returns when the body of a 2xx completion is a CompleteMultipartUploadResult;
// throws S3Error(0, ...) with the store's message for an <Error> document, and for
// anything else.
void check_completion(const std::string& body);

}  // namespace mw::s3detail
