#include "embedder.h"

#include <algorithm>
#include <brotli/encode.h>
#include <cctype>
#include <fstream>
#include <openssl/evp.h>
#include <sstream>

namespace kiv::tools {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_text_file(std::string_view key) {
    for (std::string_view extension : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt"}) {
        if (ends_with(key, extension)) {
            return true;
        }
    }
    return false;
}

base::Result<std::string> compress(std::string_view bytes, bool text) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return base::fail("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

base::Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return base::fail("cannot open " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return base::fail("cannot read " + path.string());
    }
    return content.str();
}

// Scans the attributes of a start tag from `pos` (just past the tag name)
// to its closing ">", honouring quoted values. Returns the position after
// ">" (or npos) and whether a src attribute is present.
std::pair<std::size_t, bool> scan_attributes(std::string_view html, std::size_t pos) {
    bool has_src = false;
    while (pos < html.size()) {
        char c = html[pos];
        if (c == '>') {
            return {pos + 1, has_src};
        }
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/') {
            ++pos;
            continue;
        }
        std::size_t start = pos;
        while (pos < html.size() && !std::isspace(static_cast<unsigned char>(html[pos])) &&
               html[pos] != '=' && html[pos] != '>' && html[pos] != '/') {
            ++pos;
        }
        if (lower(html.substr(start, pos - start)) == "src") {
            has_src = true;
        }
        while (pos < html.size() && std::isspace(static_cast<unsigned char>(html[pos]))) {
            ++pos;
        }
        if (pos < html.size() && html[pos] == '=') {
            ++pos;
            while (pos < html.size() && std::isspace(static_cast<unsigned char>(html[pos]))) {
                ++pos;
            }
            if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
                char quote = html[pos];
                auto end = html.find(quote, pos + 1);
                pos = end == std::string_view::npos ? html.size() : end + 1;
            } else {
                while (pos < html.size() && !std::isspace(static_cast<unsigned char>(html[pos])) &&
                       html[pos] != '>') {
                    ++pos;
                }
            }
        }
    }
    return {std::string_view::npos, has_src};
}

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

} // namespace

std::string csp_hash(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string base64(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                  static_cast<int>(length));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
    std::vector<std::string> hashes;
    const std::string folded = lower(html);
    std::size_t pos = 0;
    while ((pos = folded.find("<script", pos)) != std::string::npos) {
        std::size_t after_name = pos + 7;
        if (after_name < folded.size() &&
            !std::isspace(static_cast<unsigned char>(folded[after_name])) &&
            folded[after_name] != '>' && folded[after_name] != '/') {
            pos = after_name; // another element, as <scripts>
            continue;
        }
        auto [content_start, has_src] = scan_attributes(html, after_name);
        if (content_start == std::string_view::npos) {
            break;
        }
        std::size_t content_end = folded.find("</script", content_start);
        if (content_end == std::string::npos) {
            content_end = folded.size();
        }
        if (!has_src && content_end > content_start) {
            hashes.push_back(csp_hash(html.substr(content_start, content_end - content_start)));
        }
        pos = content_end;
    }
    return hashes;
}

base::Result<EmbedPlan> plan_embedding(const fs::path& dist) {
    std::error_code error;
    if (!fs::is_directory(dist, error)) {
        return base::fail("the front end's build folder " + dist.string() + " does not exist");
    }
    EmbedPlan plan;
    fs::recursive_directory_iterator it(dist, error), end;
    if (error) {
        return base::fail("cannot list " + dist.string() + ": " + error.message());
    }
    for (; it != end; it.increment(error)) {
        if (error) {
            return base::fail("cannot list " + dist.string() + ": " + error.message());
        }
        if (!it->is_regular_file(error)) {
            continue;
        }
        auto bytes = read_file(it->path());
        if (!bytes) {
            return std::move(bytes).take_error();
        }
        std::string key = "/" + it->path().lexically_relative(dist).generic_string();
        auto packed = compress(*bytes, is_text_file(key));
        if (!packed) {
            return base::fail(key + ": " + packed.error());
        }
        if (ends_with(key, ".js")) {
            plan.script_hashes.push_back(csp_hash(*bytes));
        }
        if (ends_with(key, ".html")) {
            plan.inline_scripts.emplace_back(key, inline_script_hashes(*bytes));
        }
        plan.files.push_back(EmbeddedFile{key, std::move(packed).value(), bytes->size()});
    }
    std::sort(plan.files.begin(), plan.files.end(),
              [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; });
    std::sort(plan.script_hashes.begin(), plan.script_hashes.end());
    std::sort(plan.inline_scripts.begin(), plan.inline_scripts.end());
    bool has_index = std::any_of(plan.files.begin(), plan.files.end(),
                                 [](const EmbeddedFile& f) { return f.key == "/index.html"; });
    if (!has_index) {
        return base::fail("the front end's build folder " + dist.string() + " has no index.html");
    }
    return plan;
}

std::string generate_source(const EmbedPlan& plan) {
    std::ostringstream out;
    out << "// Generated by kiv-embed-assets from the built front end. Do not edit.\n"
           "#include \"context/embedded_assets.h\"\n\n"
           "namespace kiv::context {\n\nnamespace {\n\n";
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const std::string& data = plan.files[i].brotli;
        out << "// " << plan.files[i].key << "\n";
        out << "constexpr unsigned char file_" << i << "[] = {";
        for (std::size_t j = 0; j < data.size(); ++j) {
            if (j % 16 == 0) {
                out << "\n   ";
            }
            auto byte = static_cast<unsigned char>(data[j]);
            out << " 0x" << digits[byte >> 4] << digits[byte & 15] << ',';
        }
        out << "\n};\n\n";
    }
    out << "constexpr AssetEntry entries[] = {\n";
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        out << "    {\"" << escape(plan.files[i].key) << "\", {file_" << i << ", sizeof file_" << i
            << "}, " << plan.files[i].size << "},\n";
    }
    out << "};\n\n";
    auto hash_list = [&](const std::string& name, const std::vector<std::string>& hashes) {
        if (hashes.empty()) {
            return;
        }
        out << "constexpr std::string_view " << name << "[] = {\n";
        for (const std::string& hash : hashes) {
            out << "    \"" << escape(hash) << "\",\n";
        }
        out << "};\n\n";
    };
    hash_list("script_hashes", plan.script_hashes);
    for (std::size_t i = 0; i < plan.inline_scripts.size(); ++i) {
        hash_list("inline_" + std::to_string(i), plan.inline_scripts[i].second);
    }
    out << "constexpr InlineScripts inline_scripts[] = {\n";
    for (std::size_t i = 0; i < plan.inline_scripts.size(); ++i) {
        out << "    {\"" << escape(plan.inline_scripts[i].first) << "\", ";
        if (plan.inline_scripts[i].second.empty()) {
            out << "{}";
        } else {
            out << "inline_" << i;
        }
        out << "},\n";
    }
    out << "};\n\n";
    out << "constexpr AssetTable table{entries, "
        << (plan.script_hashes.empty() ? "{}" : "script_hashes") << ", inline_scripts};\n\n"
        << "} // namespace\n\n"
           "const AssetTable& embedded_assets() { return table; }\n\n"
           "} // namespace kiv::context\n";
    return out.str();
}

} // namespace kiv::tools
