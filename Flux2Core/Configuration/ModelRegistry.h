/*
 * Declares small value types that name model components, and static functions that map them to
 * facts, presets and folders. A variant wraps an enum, ModelComponent adds the kind so that all
 * three families can travel as one type, and OverridableComponent narrows that to the kinds whose
 * folder can be redirected. A caller builds a ModelComponent from a variant and asks resolvedPath,
 * which puts an override ahead of localPath. The location settings are process-wide, so a change
 * by one caller affects the others.
 */
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Configuration/Quantization.h"
#include "Flux2Core/Configuration/VAEConfig.h"
#include "Platform/System/ProcessInfo.h"

namespace flux2 {

// Catalogue of the downloadable FLUX.2 components and keeper of where they live on disk.
struct ModelRegistry {
  // Converts implicitly to and from its enum, so a variant can be switched on, compared with an
  // enumerator or used as a table index.
  class TransformerVariant {
   public:
    // The numbers matter: each is a row index in kTransformers and is what ModelComponent stores.
    // Add a case at the same position in the enum, the table and allCases.
    enum Value {
      bf16,
      qint8,
      klein4B_bf16,
      klein4B_8bit,
      klein4B_base_bf16,
      klein9B_bf16,
      klein9B_base_bf16,
      klein9B_kv_bf16
    };
    constexpr TransformerVariant(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    static const std::array<TransformerVariant, 8>& allCases();
    static std::optional<TransformerVariant> fromRawValue(const std::string& raw);
    std::string rawValue() const;
    std::string huggingFaceRepo() const;
    std::optional<std::string> huggingFaceSubfolder() const;
    std::string huggingFaceURL() const;
    int64_t estimatedSizeGB() const;
    bool isGated() const;
    std::string license() const;
    Flux2Model modelType() const;
    TransformerQuantization quantization() const;
    bool isCommercialUseAllowed() const;
    // Steps, guidance and the reference image cap belong to the model, so the dev bf16 and qint8
    // variants share them.
    int64_t defaultSteps() const { return modelType().defaultSteps(); }
    float defaultGuidance() const { return modelType().defaultGuidance(); }
    int64_t maxReferenceImages() const { return modelType().maxReferenceImages(); }
    bool isForInference() const;
    bool isForTraining() const;

    // Has a result for any pair, falling back to bf16 where the model has no 8-bit variant.
    static TransformerVariant variant(Flux2Model model, TransformerQuantization quantization);
    static std::optional<TransformerVariant> trainingVariant(Flux2Model model);

   private:
    Value value_;
  };

  class TextEncoderVariant {
   public:
    // These are row indices too, here into kTextEncoders.
    enum Value { bf16, mlx8bit, mlx6bit, mlx4bit };
    constexpr TextEncoderVariant(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    static const std::array<TextEncoderVariant, 4>& allCases();
    static std::optional<TextEncoderVariant> fromRawValue(const std::string& raw);
    std::string rawValue() const;
    std::string huggingFaceRepo() const;
    std::string huggingFaceURL() const;
    int64_t estimatedSizeGB() const;
    // Only bf16 comes from the mistralai repository; the other variants point at
    // lmstudio-community.
    bool isGated() const { return value_ == bf16; }
    MistralQuantization quantization() const;
    std::string license() const { return "Apache 2.0"; }
    bool isCommercialUseAllowed() const { return true; }

   private:
    Value value_;
  };

  class VAEVariant {
   public:
    // No table is indexed by these, but ModelComponent still stores the number.
    enum Value { standard, smallDecoder };
    constexpr VAEVariant(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    static const std::array<VAEVariant, 2>& allCases();
    static std::optional<VAEVariant> fromRawValue(const std::string& raw);
    std::string rawValue() const;
    std::string displayName() const;
    std::string huggingFaceRepo() const;
    std::optional<std::string> huggingFaceSubfolder() const;
    std::string huggingFaceURL() const;
    int64_t estimatedSizeGB() const;
    bool isGated() const { return false; }
    std::string license() const;
    bool isCommercialUseAllowed() const;
    VAEConfig vaeConfig() const;

   private:
    Value value_;
  };

  // A component the other subsystems pass around: one case per kind, with its variant.
  class ModelComponent {
   public:
    // The declaration order is the first sort key of operator< and also enters hash().
    enum class Kind { transformer, textEncoder, vae };

    // The constructor is private, so a kind is paired with a variant only in these factories,
    // which keeps kind_ and raw_ in agreement.
    static ModelComponent transformer(TransformerVariant v) { return ModelComponent(Kind::transformer, v); }
    static ModelComponent textEncoder(TextEncoderVariant v) { return ModelComponent(Kind::textEncoder, v); }
    static ModelComponent vae(VAEVariant v) { return ModelComponent(Kind::vae, v); }

    Kind kind() const { return kind_; }
    // The variant of the matching kind; only valid for that kind.
    TransformerVariant transformerVariant() const { return TransformerVariant(TransformerVariant::Value(raw_)); }
    // The cast is unchecked. On the transformer klein9B_kv_bf16, stored as 7, it would give a
    // value with no row in kTextEncoders.
    TextEncoderVariant textEncoderVariant() const { return TextEncoderVariant(TextEncoderVariant::Value(raw_)); }
    VAEVariant vaeVariant() const { return VAEVariant(VAEVariant::Value(raw_)); }
    std::string variantRawValue() const;

    std::string displayName() const;
    int64_t estimatedSizeGB() const;
    std::string localDirectoryName() const;

    bool operator==(const ModelComponent& o) const { return kind_ == o.kind_ && raw_ == o.raw_; }
    // Orders by kind, then by variant number. The override map relies on this through
    // OverridableComponent, so it must stay a strict ordering consistent with operator==.
    bool operator<(const ModelComponent& o) const { return kind_ != o.kind_ ? kind_ < o.kind_ : raw_ < o.raw_; }
    size_t hash() const;

   private:
    ModelComponent(Kind kind, int raw) : kind_(kind), raw_(raw) {}
    Kind kind_;
    // The variant's enum value as an int; it has no meaning without kind_.
    int raw_;
  };

  // The components whose location may be overridden: transformers and VAEs.
  class OverridableComponent {
   public:
    static OverridableComponent transformer(TransformerVariant v) {
      return OverridableComponent(ModelComponent::transformer(v));
    }
    static OverridableComponent vae(VAEVariant v) { return OverridableComponent(ModelComponent::vae(v)); }
    // No value for a text encoder.
    static std::optional<OverridableComponent> from(const ModelComponent& component);

    const ModelComponent& component() const { return component_; }
    bool operator==(const OverridableComponent& o) const { return component_ == o.component_; }
    bool operator<(const OverridableComponent& o) const { return component_ < o.component_; }

   private:
    // Private, so that a text encoder cannot be wrapped: the factories accept the two allowed
    // kinds and from() filters the rest.
    explicit OverridableComponent(ModelComponent c) : component_(c) {}
    ModelComponent component_;
  };

  // The models folder set by the host; absent means the per-user caches folder + "models".
  static std::optional<std::filesystem::path> customModelsDirectory();
  // Passing no value returns to the default folder.
  static void setCustomModelsDirectory(std::optional<std::filesystem::path> directory);
  static std::filesystem::path modelsDirectory();

  // `location` is a path or a "file://" address; absent removes the override. Any other
  // address throws Flux2DownloadError::invalidPathOverride and changes nothing. The folder is
  // stored standardised ("." and ".." resolved, no trailing slash).
  static void setPathOverride(const std::optional<std::string>& location, const OverridableComponent& component);
  // Empty when no override is set; the path is returned as a copy.
  static std::optional<std::filesystem::path> pathOverride(const OverridableComponent& component);
  static std::optional<std::filesystem::path> pathOverride(const ModelComponent& component);
  static void clearPathOverrides();

  static std::filesystem::path resolvedPath(const ModelComponent& component);
  // Ignores overrides; use resolvedPath to honour them.
  static std::filesystem::path localPath(const ModelComponent& component);
  static bool isDownloaded(const ModelComponent& component);
  static std::vector<std::string> expectedFiles(const ModelComponent& component);

  static int64_t systemRAMGB(uint64_t physicalMemory = platform::physicalMemoryBytes());
  // Expects whole GiB, as systemRAMGB returns, not bytes.
  static Flux2QuantizationConfig recommendedConfig(int64_t ramGB);
  static Flux2QuantizationConfig defaultConfig(uint64_t physicalMemory = platform::physicalMemoryBytes());

  // The hub's web address that catalogue links start with.
  static std::string hubBaseURL();
};

}  // namespace flux2
