// loadreport's picture: well-formed XML that needs nothing from outside,
// names that read back as they were logged, and a rendering by
// rsvg-convert (librsvg, as browsers' engines would draw it) that is no
// blank page and differs between two different days.
#include <files.h>
#include <process.h>

#include <gtest/gtest.h>
#include <png.h>
#include <pugixml.hpp>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace
{

const char RSVG[] = "/usr/bin/rsvg-convert";

// A day of `machines` machines sampled every `step` seconds: each with a
// base load of its own and, on a `busy` day, a rise in working hours.
std::string day_log(int machines, int step, bool busy, const std::string &date)
{
    std::string log;
    char line[128];
    for (int t = 0; t < 24 * 3600; t += step)
        for (int m = 0; m < machines; ++m) {
            int hour = t / 3600;
            double load = (m % 17) * 0.25 + (busy && hour >= 9 && hour < 17 ? 3 + m % 5 : 0) +
                          (t / step + m) % 7 * 0.05;
            snprintf(line, sizeof line, "node%04d %s %02d:%02d:%02d %.2f\n", m, date.c_str(), hour,
                     t / 60 % 60, t % 60, load);
            log += line;
        }
    return log;
}

std::string svg_of(const tsup::TempDir &dir, const std::string &log, const std::string &name)
{
    tsup::write_file(dir / (name + ".log"), log);
    tsup::Result r = tsup::run(
        {tsup::bin("loadreport"), "-f", "svg", "-o", dir / (name + ".svg"), dir / (name + ".log")});
    EXPECT_EQ(r.status, 0) << r.err;
    return tsup::read_file(dir / (name + ".svg"));
}

// Every element and attribute: nothing to run, nothing fetched.
void expect_self_contained(const pugi::xml_node &node, const std::string &what)
{
    for (const pugi::xml_node &n : node.children()) {
        if (n.type() != pugi::node_element)
            continue;
        std::string name = n.name();
        EXPECT_TRUE(name != "script" && name != "image" && name != "use" && name != "a" &&
                    name != "foreignObject" && name != "style")
            << what << ": <" << name << ">";
        for (const pugi::xml_attribute &a : n.attributes()) {
            std::string attr = a.name(), value = a.value();
            EXPECT_TRUE(attr.find("href") == std::string::npos && attr.rfind("on", 0) != 0)
                << what << ": " << attr;
            EXPECT_EQ(value.find("url("), std::string::npos) << what << ": " << attr;
        }
        expect_self_contained(n, what);
    }
}

pugi::xml_document parse(const std::string &svg, const std::string &what)
{
    pugi::xml_document doc;
    pugi::xml_parse_result ok = doc.load_buffer(svg.data(), svg.size());
    EXPECT_TRUE(ok) << what << ": " << ok.description() << " at byte " << ok.offset;
    EXPECT_STREQ(doc.document_element().name(), "svg") << what;
    EXPECT_STREQ(doc.document_element().attribute("xmlns").value(), "http://www.w3.org/2000/svg");
    expect_self_contained(doc, what);
    return doc;
}

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

// Renders the SVG file to PNG with rsvg-convert and reads the pixels back.
Picture render(const std::string &svg_path)
{
    Picture p;
    std::string png = svg_path + ".png";
    tsup::Result r = tsup::run({RSVG, "-o", png, svg_path});
    EXPECT_EQ(r.status, 0) << r.err;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png.c_str())) {
        ADD_FAILURE() << png << ": " << image.message;
        return p;
    }
    image.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, NULL, p.rgb.data(), 0, NULL)) << image.message;
    p.width = image.width;
    p.height = image.height;
    return p;
}

// The share of pixels that are not the white background, and the number
// of colours among them.
void expect_drawn(const Picture &p, const std::string &what)
{
    size_t inked = 0;
    std::set<unsigned> colours;
    for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
        unsigned c = p.rgb[i] << 16 | p.rgb[i + 1] << 8 | p.rgb[i + 2];
        if (c != 0xffffff) {
            inked++;
            colours.insert(c);
        }
    }
    size_t pixels = p.rgb.size() / 3;
    EXPECT_GT(inked * 100, pixels * 2) << what << ": " << inked << " of " << pixels << " inked";
    EXPECT_GT(colours.size(), 8u) << what;
}

TEST(loadreport_svg, renders_one_machine_and_two_thousand)
{
    ASSERT_EQ(access(RSVG, X_OK), 0) << RSVG << " is missing: install librsvg2-bin";
    struct Case {
        const char *name;
        int machines, step;
    } cases[] = {{"one", 1, 60}, {"few", 5, 120}, {"many", 2000, 900}};
    for (const Case &c : cases) {
        tsup::TempDir dir;
        std::string quiet = svg_of(dir, day_log(c.machines, c.step, false, "2003-01-02"), "quiet");
        std::string busy = svg_of(dir, day_log(c.machines, c.step, true, "2003-01-03"), "busy");
        pugi::xml_document doc = parse(busy, c.name);
        parse(quiet, c.name);
        // Kept small: a megabyte or two for a day of 2,000 machines.
        EXPECT_LT(busy.size(), 3u << 20) << c.name;
        // The date and the machines are named.
        std::string text;
        for (const char *path : {"//text", "//tspan", "//title"})
            for (const pugi::xpath_node &n : doc.select_nodes(path))
                text += std::string(n.node().child_value()) + "\n";
        EXPECT_NE(text.find("System load on 2003-01-03"), std::string::npos) << c.name;
        EXPECT_NE(text.find("node0000"), std::string::npos) << c.name;
        EXPECT_NE(text.find("12:00"), std::string::npos) << c.name;
        Picture a = render(dir / "quiet.svg"), b = render(dir / "busy.svg");
        expect_drawn(a, std::string(c.name) + " quiet");
        expect_drawn(b, std::string(c.name) + " busy");
        EXPECT_EQ(a.width, b.width) << c.name;
        EXPECT_TRUE(a.rgb != b.rgb) << c.name << ": two different days look the same";
    }
}

// Names read back from the XML as the report shows them, whatever markup
// or bytes outside UTF-8 they hold; several days are panels of one
// document.
TEST(loadreport_svg, names_and_days)
{
    tsup::TempDir dir;
    const std::string names[] = {"a<b>&c\"d'e", "caf\xc3\xa9", "latin\xe9", "esc\x1b"};
    const std::string shown[] = {"a<b>&c\"d'e", "caf\xc3\xa9", "latin\\xe9", "esc\\x1b"};
    std::string log;
    for (const std::string &n : names)
        log += n + " 2003-01-02 10:00:00 1.00\n" + n + " 2003-01-03 11:00:00 2.00\n";
    pugi::xml_document doc = parse(svg_of(dir, log, "names"), "names");
    std::string titles, labels;
    for (const pugi::xpath_node &n : doc.select_nodes("//title"))
        titles += std::string(n.node().child_value()) + "\n";
    for (const pugi::xpath_node &n : doc.select_nodes("//tspan"))
        labels += std::string(n.node().child_value()) + "\n";
    for (const std::string &s : shown) {
        EXPECT_NE(titles.find(s + ": min 1.00"), std::string::npos) << s << " in\n" << titles;
        EXPECT_NE(titles.find(s + ": min 2.00"), std::string::npos) << s;
        EXPECT_NE(labels.find(s + "\n"), std::string::npos) << s;
    }
    EXPECT_EQ(doc.select_nodes("/svg/g").size(), 2u) << "one panel a day";
    Picture p = render(dir / "names.svg");
    expect_drawn(p, "names");
}

} // namespace
