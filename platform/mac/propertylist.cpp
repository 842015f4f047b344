// A reader for XML property-list files: the XML subset that property lists use (declaration,
// document type, comments, elements without attributes except on <plist>, character entities).
#include "propertylist.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Parses property-list text by recursive descent into a tree of kjPropertyListValue, whose
// accessors then convert between kinds. One position moves forward through the text: readTag takes
// the next tag, readValueOf chooses by its name and calls back into the reader for the contents of
// containers, and readText takes the characters of leaf elements. Each step answers false on
// failure, and the first message recorded is the one that kjParsePropertyList hands out.
// kjReadPropertyListFile only loads the bytes and passes them on.
struct Reader {
    // A reference, not a copy: the text must outlive the reader.
    const std::string &text;
    size_t pos = 0;
    std::string error;

    explicit Reader(const std::string &t) : text(t) {}

    int lineAt(size_t p) const {
        int line = 1;
        for (size_t i = 0; i < p && i < text.size(); i++)
            if (text[i] == '\n') line++;
        return line;
    }
    // Keeps only the first message, so a caller may add its own fail after an inner one without
    // hiding the precise cause. The constant false lets callers write "return fail(...)".
    bool fail(const std::string &message) {
        if (error.empty()) error = message + " at line " + std::to_string(lineAt(pos));
        return false;
    }
    bool startsWith(const char *s) const { return text.compare(pos, std::char_traits<char>::length(s), s) == 0; }
    void skipSpace() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            pos++;
    }
    // Skips white space, comments, processing instructions and the document type.
    bool skipMisc() {
        // Loops because several comments or declarations may follow one another. Reaching the end
        // of the text is a success here; readTag is what objects to it.
        for (;;) {
            skipSpace();
            const char *end = nullptr;
            if (startsWith("<!--")) end = "-->";
            else if (startsWith("<?")) end = "?>";
            else if (startsWith("<!DOCTYPE")) end = ">";
            else return true;
            size_t e = text.find(end, pos);
            if (e == std::string::npos) return fail("unterminated markup");
            pos = e + std::char_traits<char>::length(end);
        }
    }

    // A tag: <name ...>, <name .../> or </name>.
    struct Tag {
        std::string name;
        bool closing = false;
        bool empty = false;
    };
    // Attributes are dropped: <plist version="1.0"> gives the name "plist". For <dict /> the slash
    // is removed first and the name then stops at the space, giving "dict" with empty set.
    bool readTag(Tag &tag) {
        if (!skipMisc()) return false;
        if (pos >= text.size() || text[pos] != '<') return fail("expected a tag");
        size_t e = text.find('>', pos);
        if (e == std::string::npos) return fail("unterminated tag");
        std::string body = text.substr(pos + 1, e - pos - 1);
        pos = e + 1;
        tag = Tag();
        if (!body.empty() && body[0] == '/') {
            tag.closing = true;
            body.erase(0, 1);
        }
        if (!body.empty() && body.back() == '/') {
            tag.empty = true;
            body.pop_back();
        }
        size_t n = 0;
        while (n < body.size() && body[n] != ' ' && body[n] != '\t' && body[n] != '\n' && body[n] != '\r') n++;
        tag.name = body.substr(0, n);
        if (tag.name.empty()) return fail("empty tag name");
        return true;
    }

    // Writes one to four bytes by the size of c: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    // The caller has already limited c to 0x10FFFF.
    static void appendUTF8(std::string &out, unsigned long c) {
        if (c < 0x80) out += char(c);
        else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    // Character data up to the closing tag </name>, entities decoded.
    bool readText(const std::string &name, std::string &out) {
        std::string close = "</" + name + ">";
        size_t e = text.find(close, pos);
        if (e == std::string::npos) return fail("missing " + close);
        std::string raw = text.substr(pos, e - pos);
        // A leaf element holds no child elements, so a "<" is an error unless the text has a CDATA
        // section.
        if (raw.find('<') != std::string::npos) {
            size_t cdata = raw.find("<![CDATA[");
            if (cdata == std::string::npos) return fail("markup inside <" + name + ">");
        }
        out.clear();
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw.compare(i, 9, "<![CDATA[") == 0) {
                size_t ce = raw.find("]]>", i + 9);
                if (ce == std::string::npos) return fail("unterminated CDATA section");
                out += raw.substr(i + 9, ce - i - 9);
                // Stops on the last character of "]]>", and the loop's own step moves past it. In
                // <![CDATA[a&b]]> the end mark is found at 12, "a&b" is copied undecoded, and the
                // scan resumes at 15.
                i = ce + 2;
                continue;
            }
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            size_t semi = raw.find(';', i);
            if (semi == std::string::npos) return fail("unterminated entity");
            std::string entity = raw.substr(i + 1, semi - i - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                char *end = nullptr;
                errno = 0;
                // &#x41; is read in base 16 and &#65; in base 10; both give "A". With no digits
                // the result is 0, which the next check refuses along with trailing characters and
                // values out of range.
                unsigned long c = entity[1] == 'x' ? std::strtoul(entity.c_str() + 2, &end, 16)
                                                   : std::strtoul(entity.c_str() + 1, &end, 10);
                if (errno || *end || c == 0 || c > 0x10FFFF) return fail("bad character reference &" + entity + ";");
                appendUTF8(out, c);
            } else
                return fail("unknown entity &" + entity + ";");
            i = semi;
        }
        // The position moves only on success, so an error in the text is reported at the line
        // where the text starts.
        pos = e + close.size();
        return true;
    }

    bool readValue(kjPropertyListValue &v, int depth) {
        if (depth > 64) return fail("nesting too deep");
        Tag tag;
        if (!readTag(tag)) return false;
        if (tag.closing) return fail("unexpected </" + tag.name + ">");
        return readValueOf(tag, v, depth);
    }

    // Expects an opening tag that has already been consumed; its callers turn closing tags away
    // first. On success the position is just after the whole element.
    bool readValueOf(const Tag &tag, kjPropertyListValue &v, int depth) {
        v = kjPropertyListValue();
        const std::string &n = tag.name;
        if (n == "true" || n == "false") {
            v.kind = kjPropertyListValue::Boolean;
            v.boolean = n == "true";
            // Accepts both <true/> and <true></true>.
            if (!tag.empty) {
                Tag close;
                if (!readTag(close) || !close.closing || close.name != n) return fail("expected </" + n + ">");
            }
            return true;
        }
        if (n == "dict") {
            v.kind = kjPropertyListValue::Dictionary;
            if (tag.empty) return true;
            for (;;) {
                Tag key;
                if (!readTag(key)) return false;
                if (key.closing && key.name == "dict") return true;
                if (key.closing || key.name != "key") return fail("expected <key> in <dict>");
                std::string name;
                if (!key.empty && !readText("key", name)) return false;
                kjPropertyListValue item;
                if (!readValue(item, depth + 1)) return false;
                // A key that occurs twice keeps its last value, and an empty <key/> files the item
                // under the empty string.
                v.dictionary[name] = std::move(item);
            }
        }
        if (n == "array") {
            v.kind = kjPropertyListValue::Array;
            if (tag.empty) return true;
            for (;;) {
                // The tag is read here rather than through readValue because it may be the
                // </array> that ends the list, which readValue would refuse.
                Tag item;
                if (!readTag(item)) return false;
                if (item.closing && item.name == "array") return true;
                if (item.closing) return fail("unexpected </" + item.name + ">");
                kjPropertyListValue element;
                if (!readValueOf(item, element, depth + 1)) return false;
                v.array.push_back(std::move(element));
            }
        }
        // Only leaf elements get this far. An empty one such as <string/> leaves body empty, which
        // is a valid string but an error for a number.
        std::string body;
        if (!tag.empty && !readText(n, body)) return false;
        if (n == "string") {
            v.kind = kjPropertyListValue::String;
            v.string = body;
            return true;
        }
        if (n == "date" || n == "data") {
            v.kind = n == "date" ? kjPropertyListValue::Date : kjPropertyListValue::Data;
            // Dates and data keep their text as written; neither is decoded here.
            v.string = body;
            return true;
        }
        if (n == "integer") {
            v.kind = kjPropertyListValue::Integer;
            char *end = nullptr;
            errno = 0;
            // Base 0 goes by the prefix: 31 and 0x1F give the same value, while 010 gives 8. errno
            // is cleared first so that an overflow can be told from an earlier error.
            v.integer = std::strtoll(body.c_str(), &end, 0);
            while (end && (*end == ' ' || *end == '\n' || *end == '\t' || *end == '\r')) end++;
            if (body.empty() || errno || *end) return fail("bad <integer> " + body);
            return true;
        }
        if (n == "real") {
            v.kind = kjPropertyListValue::Real;
            char *end = nullptr;
            v.real = std::strtod(body.c_str(), &end);
            while (end && (*end == ' ' || *end == '\n' || *end == '\t' || *end == '\r')) end++;
            if (body.empty() || *end) return fail("bad <real> " + body);
            return true;
        }
        return fail("unknown element <" + n + ">");
    }

    bool readDocument(kjPropertyListValue &result) {
        Tag tag;
        if (!readTag(tag)) return false;
        if (tag.closing) return fail("unexpected </" + tag.name + ">");
        if (tag.name == "plist") {
            if (tag.empty) return fail("empty <plist>");
            if (!readValue(result, 0)) return false;
            Tag close;
            if (!readTag(close) || !close.closing || close.name != "plist") return fail("expected </plist>");
        } else if (!readValueOf(tag, result, 0))
            return false;
        // Comments may still follow the value, but anything else is an error.
        if (!skipMisc()) return false;
        if (pos != text.size()) return fail("text after the end of the property list");
        return true;
    }
};

}  // namespace

// The pointer leads into this value's own dictionary, so it must not be used after that entry or
// this value is gone. Null means either a missing key or a value that is not a dictionary.
const kjPropertyListValue *kjPropertyListValue::objectForKey(const std::string &key) const {
    if (kind != Dictionary) return nullptr;
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}

// Never fails: a real loses its fraction (2.9 gives 2), a string counts up to its first non-digit
// ("12 px" gives 12, "abc" gives 0), and the kinds not listed give 0.
long long kjPropertyListValue::integerValue() const {
    switch (kind) {
    case Integer: return integer;
    case Real: return static_cast<long long>(real);
    case Boolean: return boolean ? 1 : 0;
    case String: return std::strtoll(string.c_str(), nullptr, 10);
    default: return 0;
    }
}

double kjPropertyListValue::doubleValue() const {
    switch (kind) {
    case Integer: return static_cast<double>(integer);
    case Real: return real;
    case Boolean: return boolean ? 1 : 0;
    case String: return std::strtod(string.c_str(), nullptr);
    default: return 0;
    }
}

// A string is judged by its first character after blanks: "YES", "true" and "1" are true, while
// "no", "0" and an empty string are false.
bool kjPropertyListValue::boolValue() const {
    switch (kind) {
    case Boolean: return boolean;
    case Integer: return integer != 0;
    case Real: return real != 0;
    case String: {
        const std::string &s = string;
        size_t i = s.find_first_not_of(" \t");
        if (i == std::string::npos) return false;
        char c = s[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default: return false;
    }
}

bool kjParsePropertyList(const std::string &text, kjPropertyListValue &result, std::string &errorMessage) {
    Reader reader(text);
    result = kjPropertyListValue();
    if (reader.readDocument(result)) return true;
    errorMessage = reader.error;
    // Drops whatever was read before the error, so a failed parse leaves an empty value and not
    // half a tree.
    result = kjPropertyListValue();
    return false;
}

bool kjReadPropertyListFile(const std::string &path, kjPropertyListValue &result, std::string &errorMessage) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        errorMessage = "cannot open the file";
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        errorMessage = "cannot read the file";
        return false;
    }
    return kjParsePropertyList(contents.str(), result, errorMessage);
}
