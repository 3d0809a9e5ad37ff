/*
 * Checks the model JSON codec against the palette-seeded registry. It covers the compact canonical
 * writer, exact round trips of generated models, and the input forms the reader accepts: reordered
 * or unknown members, the positional [dim, voxels] array, and surrounding whitespace. A table of
 * malformed texts pins the error kind each one must produce, Json for syntax and type faults,
 * Shape for dims and counts, UnknownMaterial for ids the registry lacks, plus a piece of each
 * message. The DTO layer between text and Model is checked on its own.
 */
#include "app/content/model_json.hpp"

#include <gtest/gtest.h>

#include "app/content/assets.hpp"
#include "app/content/palette.hpp"

namespace kelvo::content {
namespace {

using kelvo_core::MaterialHandle;
using kelvo_core::Model;

class ModelJson : public testing::Test {
 protected:
  // seeded is declared first, so it is built before reg and p bind to its two halves.
  std::pair<kelvo_core::MaterialRegistry, Palette> seeded = seed_palette();
  const kelvo_core::MaterialRegistry& reg = seeded.first;
  const Palette& p = seeded.second;
};

TEST_F(ModelJson, WritesTheCompactCanonicalForm) {
  Model m = Model::create({1, 1, 2});
  m.set(0, 0, 0, MaterialHandle(4));
  // No spaces, dim before voxels. The unset second voxel is written as 0.
  EXPECT_EQ(model_to_json(m), R"({"dim":[1,1,2],"voxels":[4,0]})");
}

TEST_F(ModelJson, RoundTripIsIdentical) {
  const Model models[] = {assets::tree(7, 0, p),
                          assets::tree(3, 1, p),
                          assets::rock(2, 9, p),
                          assets::flower(4, p.flower_purple, p),
                          Model::empty_sphere(20, p.glass, 1.0f),
                          Model::cuboid({1, 1, 1}, p.rough_metal)};
  for (const Model& m : models) {
    // Each model goes text and back, and every voxel must survive; this includes an empty sphere
    // and a single 1 x 1 x 1 cuboid.
    const ReadResult back = model_from_json(reg, model_to_json(m));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ((*back).data(), m.data());
  }
}

TEST_F(ModelJson, AcceptedVariants) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Every variant describes the same 1 x 1 x 2 model. In the nested case "a" appears twice inside
  // meta and is still accepted, whereas a repeated top-level member is rejected below.
  const Case cases[] = {
      {"canonical", R"({"dim":[1,1,2],"voxels":[4,0]})"},
      {"members reversed", R"({"voxels":[4,0],"dim":[1,1,2]})"},
      {"extra member", R"({"dim":[1,1,2],"name":"x","voxels":[4,0]})"},
      {"extra nested member",
       R"({"meta":{"a":[1,{"b":null}],"a":2},"dim":[1,1,2],"voxels":[4,0]})"},
      {"positional form", R"([[1,1,2],[4,0]])"},
      {"whitespace around", " \n{ \"dim\" : [ 1 , 1 , 2 ] , \"voxels\" : [ 4 , 0 ] }\n\t "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = model_from_json(reg, c.text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r).dim(), glm::ivec3(1, 1, 2));
    EXPECT_EQ((*r).get(0, 0, 0), MaterialHandle(4));
    EXPECT_EQ((*r).get(0, 0, 1), MaterialHandle(0));
  }
}

TEST_F(ModelJson, RejectedInputs) {
  using Kind = ReadError::Kind;
  struct Case {
    const char* name;
    const char* text;
    Kind kind;
    const char* message_part;
  };
  // Worked cases: dims -1, -1, 2 multiply to 2, which matches the two voxels, yet are still
  // rejected as not positive, and so is a zero dim with an empty voxel list. 65536 x 65536 x 2 is
  // 2^33, above 2^31 - 1. 4.0 and 4e0 are integral in value but rejected by their text form.
  // 4294967295 fits in 32 bits, so it passes the range check and fails only as an unknown
  // material.
  const Case cases[] = {
      {"duplicate dim", R"({"dim":[1,1,2],"dim":[1,1,2],"voxels":[4,0]})", Kind::Json,
       "member \"dim\" is given twice"},
      {"duplicate voxels", R"({"dim":[1,1,2],"voxels":[4,0],"voxels":[4,0]})", Kind::Json,
       "member \"voxels\" is given twice"},
      {"duplicate unknown", R"({"a":1,"dim":[1,1,2],"a":2,"voxels":[4,0]})", Kind::Json,
       "member \"a\" is given twice"},
      {"trailing text", R"({"dim":[1,1,2],"voxels":[4,0]}x)", Kind::Json, "parse error"},
      {"second value", R"({"dim":[1,1,2],"voxels":[4,0]} {})", Kind::Json, "parse error"},
      {"truncated", R"({"dim":[1,1,2],"voxels":[4,0)", Kind::Json, "parse error"},
      {"empty text", "", Kind::Json, "parse error"},
      {"negative voxel", R"({"dim":[1,1,2],"voxels":[-4,0]})", Kind::Json,
       "voxel value -4 is negative"},
      {"fractional voxel", R"({"dim":[1,1,2],"voxels":[4.5,0]})", Kind::Json,
       "voxel value 4.5 is not an integer"},
      {"float-form voxel", R"({"dim":[1,1,2],"voxels":[4.0,0]})", Kind::Json,
       "voxel value 4.0 is not an integer"},
      {"exponent voxel", R"({"dim":[1,1,2],"voxels":[4e0,0]})", Kind::Json, "not an integer"},
      {"voxel beyond u32", R"({"dim":[1,1,2],"voxels":[4294967296,0]})", Kind::Json,
       "voxel value 4294967296 is out of the 32-bit range"},
      {"fractional dim", R"({"dim":[1,1.5,2],"voxels":[4,0]})", Kind::Json,
       "dim value 1.5 is not an integer"},
      {"dim beyond i32", R"({"dim":[1,1,2147483648],"voxels":[4,0]})", Kind::Json,
       "out of the 32-bit range"},
      {"two dims", R"({"dim":[1,2],"voxels":[4,0]})", Kind::Json, "dim has 2 elements, expected 3"},
      {"four dims", R"({"dim":[1,1,2,1],"voxels":[4,0]})", Kind::Json, "more than 3 elements"},
      {"dim not an array", R"({"dim":2,"voxels":[4,0]})", Kind::Json, "dim is a number"},
      {"voxels an object", R"({"dim":[1,1,2],"voxels":{}})", Kind::Json, "voxels is an object"},
      {"string voxel", R"({"dim":[1,1,2],"voxels":["4",0]})", Kind::Json, "voxels holds a string"},
      {"nested voxel", R"({"dim":[1,1,2],"voxels":[[4],0]})", Kind::Json, "voxels holds an array"},
      {"missing dim", R"({"voxels":[4,0]})", Kind::Json, "missing member \"dim\""},
      {"missing voxels", R"({"dim":[1,1,2]})", Kind::Json, "missing member \"voxels\""},
      {"top-level number", "3", Kind::Json, "expected a model object"},
      {"positional too short", R"([[1,1,2]])", Kind::Json, "expected [dim, voxels]"},
      {"positional too long", R"([[1,1,2],[4,0],[]])", Kind::Json, "more than 2 elements"},
      {"too few voxels", R"({"dim":[1,1,2],"voxels":[4]})", Kind::Shape,
       "model voxel count does not match its dims: dims 1 x 1 x 2 need 2 voxels, the data has 1"},
      {"too many voxels", R"({"dim":[1,1,2],"voxels":[4,0,0]})", Kind::Shape,
       "does not match its dims"},
      {"zero dim", R"({"dim":[0,1,2],"voxels":[]})", Kind::Shape, "model dims must be positive"},
      {"negative dim", R"({"dim":[-1,-1,2],"voxels":[4,0]})", Kind::Shape,
       "model dims must be positive"},
      {"huge dims", R"({"dim":[65536,65536,2],"voxels":[]})", Kind::Shape,
       "model voxel count exceeds 2^31 - 1"},
      {"unknown material 29", R"({"dim":[1,1,2],"voxels":[4,29]})", Kind::UnknownMaterial,
       "deserialised model names unknown material 29"},
      {"unknown material max", R"({"dim":[1,1,1],"voxels":[4294967295]})", Kind::UnknownMaterial,
       "deserialised model names unknown material 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = model_from_json(reg, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    // message_part only has to appear somewhere in the message, so each case pins just the
    // distinctive wording.
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
  }
}

TEST_F(ModelJson, HighestMaterialIsAccepted) {
  // 28 is the highest handle the seeded registry holds; 29 already fails as unknown.
  const ReadResult r = model_from_json(reg, R"({"dim":[1,1,1],"voxels":[28]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r).get(0, 0, 0), p.rough_metal);
}

TEST_F(ModelJson, DtoFromShapeCopiesDimsAndHandles) {
  Model m = Model::create({2, 1, 1});
  m.set(1, 0, 0, MaterialHandle(9));
  const VoxelDataDto dto = VoxelDataDto::from_shape(m);
  // With dims 2 x 1 x 1, the voxel at x = 1 is the second entry of the flat list.
  EXPECT_EQ(dto.dim, (std::array<std::int32_t, 3>{2, 1, 1}));
  EXPECT_EQ(dto.voxels, (std::vector<std::uint32_t>{0, 9}));
  // parse_dto yields a variant; on success it holds a DTO that must equal the one built straight
  // from the model.
  const auto parsed = parse_dto(model_to_json(m));
  ASSERT_TRUE(std::holds_alternative<VoxelDataDto>(parsed));
  EXPECT_EQ(std::get<VoxelDataDto>(parsed), dto);
}

}  // namespace
}  // namespace kelvo::content
