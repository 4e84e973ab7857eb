// The built-in model catalog document. Edit with care: it is parsed as it stands, and the
// page receives what it holds. A quantisation lists its file only when the file's SHA-256
// digest is known; without one it has no "files" and cannot be downloaded.
#include "models/catalog.hpp"

namespace quor_lib::models {

namespace {
// A raw string that ends only at a closing parenthesis followed by json and a quote, so quotes and
// parentheses in the text need no escaping for C++; JSON's own rules still apply. The sizes must
// agree: fileGb is sizeBytes divided by 10^9 to one decimal, so 42520398816 gives 42.5 and
// 274290560 gives 0.3, and minMemGb is larger than fileGb. Ids come in two forms, short names and
// full repository names, and find_entry compares them byte for byte. The entries are not sorted by
// quality, so nothing should rely on their order for ranking.
constexpr std::string_view kDocument = R"json({
  "version": "2026.08",
  "entries": [
    {
      "id": "llama-3.3-70b-instruct",
      "family": "Llama",
      "name": "Llama 3.3 70B Instruct",
      "paramsB": 70.6,
      "roles": ["general", "reasoning"],
      "quality": 95,
      "contextLength": 131072,
      "license": "Llama 3.3 Community",
      "hfRepo": "bartowski/Llama-3.3-70B-Instruct-GGUF",
      "blurb": "Top-quality multilingual chat. Its files take about 43 GB (Q4) or 34 GB (Q3); for machines with 48 GB or more.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 42.5,
          "minMemGb": 45.5,
          "files": [
            {
              "name": "Llama-3.3-70B-Instruct-Q4_K_M.gguf",
              "sizeBytes": 42520398816,
              "sha256": "32df3baccb556f9840059b2528b2dee4d3d516b24afdfb9d0c56ff5f63e3a664"
            }
          ]
        },
        {
          "label": "Q3_K_M",
          "fileGb": 34.3,
          "minMemGb": 37.5,
          "files": [
            {
              "name": "Llama-3.3-70B-Instruct-Q3_K_M.gguf",
              "sizeBytes": 34267499488,
              "sha256": "50221eecf9fd26481a55804e74581123f3a175cc589d044bee3306bc53f137c1"
            }
          ]
        }
      ]
    },
    {
      "id": "qwen3-32b",
      "family": "Qwen",
      "name": "Qwen3 32B",
      "paramsB": 32.8,
      "roles": ["general", "reasoning"],
      "quality": 92,
      "contextLength": 131072,
      "license": "Apache-2.0",
      "hfRepo": "Qwen/Qwen3-32B-GGUF",
      "blurb": "General chat with thinking and non-thinking modes, reasoning, tool use and many languages. Suits 32 GB machines.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 19.8,
          "minMemGb": 22,
          "files": [
            {
              "name": "Qwen3-32B-Q4_K_M.gguf",
              "sizeBytes": 19762149024,
              "sha256": "efd971561896866f0e910cce52761ca77b1b138090c7f15fe284676d57d1f689"
            }
          ]
        },
        {
          "label": "Q6_K",
          "fileGb": 26.9,
          "minMemGb": 29
        }
      ]
    },
    {
      "id": "qwq-32b",
      "family": "Qwen",
      "name": "QwQ 32B",
      "paramsB": 32.8,
      "roles": ["reasoning"],
      "quality": 91,
      "contextLength": 131072,
      "license": "Apache-2.0",
      "hfRepo": "Qwen/QwQ-32B-GGUF",
      "blurb": "A reasoning model that works through hard problems step by step. Suits machines with 32 GB of memory.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 19.9,
          "minMemGb": 22
        }
      ]
    },
    {
      "id": "deepseek-r1-distill-qwen-32b",
      "family": "DeepSeek",
      "name": "DeepSeek R1 Distill Qwen 32B",
      "paramsB": 32.8,
      "roles": ["reasoning"],
      "quality": 90,
      "contextLength": 131072,
      "license": "MIT",
      "hfRepo": "bartowski/DeepSeek-R1-Distill-Qwen-32B-GGUF",
      "blurb": "Step-by-step reasoning in maths, code and analysis. Suits machines with 32 GB of memory.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 19.9,
          "minMemGb": 22,
          "files": [
            {
              "name": "DeepSeek-R1-Distill-Qwen-32B-Q4_K_M.gguf",
              "sizeBytes": 19851335840,
              "sha256": "bed9b0f551f5b95bf9da5888a48f0f87c37ad6b72519c4cbd775f54ac0b9fc62"
            }
          ]
        }
      ]
    },
    {
      "id": "gpt-oss-20b",
      "family": "GPT-OSS",
      "name": "GPT-OSS 20B",
      "paramsB": 21,
      "roles": ["general", "reasoning"],
      "quality": 89,
      "contextLength": 131072,
      "license": "Apache-2.0",
      "hfRepo": "ggml-org/gpt-oss-20b-GGUF",
      "blurb": "Open-weight mixture-of-experts in native MXFP4, good at reasoning and tool use. Suits machines with 24 GB or more.",
      "quants": [
        {
          "label": "MXFP4",
          "fileGb": 12.1,
          "minMemGb": 13.5,
          "files": [
            {
              "name": "gpt-oss-20b-mxfp4.gguf",
              "sizeBytes": 12109566560,
              "sha256": "be37a636aca0fc1aae0d32325f82f6b4d21495f06823b5fbc1898ae0303e9935"
            }
          ]
        }
      ]
    },
    {
      "id": "qwen3-coder-30b-a3b",
      "family": "Qwen",
      "name": "Qwen3 Coder 30B-A3B",
      "paramsB": 30.5,
      "roles": ["coding"],
      "quality": 89,
      "contextLength": 262144,
      "license": "Apache-2.0",
      "hfRepo": "unsloth/Qwen3-Coder-30B-A3B-Instruct-GGUF",
      "blurb": "Coding and agentic coding. A mixture-of-experts with 3B active, fast even on CPU; suits 24 GB machines or more.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 18.6,
          "minMemGb": 20.5,
          "files": [
            {
              "name": "Qwen3-Coder-30B-A3B-Instruct-Q4_K_M.gguf",
              "sizeBytes": 18556689568,
              "sha256": "fadc3e5f8d42bf7e894a785b05082e47daee4df26680389817e2093056f088ad"
            }
          ]
        }
      ]
    },
    {
      "id": "gemma-3-27b",
      "family": "Gemma",
      "name": "Gemma 3 27B",
      "paramsB": 27.4,
      "roles": ["general"],
      "quality": 87,
      "contextLength": 131072,
      "license": "Gemma",
      "hfRepo": "bartowski/google_gemma-3-27b-it-GGUF",
      "blurb": "General chat in many languages. Suits machines with 24 GB of memory or more.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 16.5,
          "minMemGb": 19,
          "files": [
            {
              "name": "google_gemma-3-27b-it-Q4_K_M.gguf",
              "sizeBytes": 16546404992,
              "sha256": "4e83142e3ad3719ac61334f70a956dcc60bbba8adb29de5114161310bb9f7170"
            }
          ]
        }
      ]
    },
    {
      "id": "mistral-small-24b",
      "family": "Mistral",
      "name": "Mistral Small 3.1 24B",
      "paramsB": 24,
      "roles": ["general"],
      "quality": 86,
      "contextLength": 131072,
      "license": "Apache-2.0",
      "hfRepo": "bartowski/mistralai_Mistral-Small-3.1-24B-Instruct-2503-GGUF",
      "blurb": "Strong writing and instruction following. Suits machines with 24 GB of memory or more.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 14.3,
          "minMemGb": 16,
          "files": [
            {
              "name": "mistralai_Mistral-Small-3.1-24B-Instruct-2503-Q4_K_M.gguf",
              "sizeBytes": 14333910496,
              "sha256": "c5743c1bf39db0ae8a5ade5df0374b8e9e492754a199cfdad7ef393c1590f7c0"
            }
          ]
        }
      ]
    },
    {
      "id": "qwen3-14b",
      "family": "Qwen",
      "name": "Qwen3 14B",
      "paramsB": 14.8,
      "roles": ["general", "reasoning"],
      "quality": 84,
      "contextLength": 131072,
      "license": "Apache-2.0",
      "hfRepo": "Qwen/Qwen3-14B-GGUF",
      "blurb": "General chat with thinking and non-thinking modes, reasoning and tool use. Suits machines with 16 GB or more.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 9,
          "minMemGb": 10,
          "files": [
            {
              "name": "Qwen3-14B-Q4_K_M.gguf",
              "sizeBytes": 9001752960,
              "sha256": "500a8806e85ee9c83f3ae08420295592451379b4f8cf2d0f41c15dffeb6b81f0"
            }
          ]
        },
        {
          "label": "Q6_K",
          "fileGb": 12.1,
          "minMemGb": 13.5,
          "files": [
            {
              "name": "Qwen3-14B-Q6_K.gguf",
              "sizeBytes": 12121937248,
              "sha256": "ec1f1d1421d7636a23e17645cac6fda39ee4b5f1f11e42eb09238089705ef699"
            }
          ]
        }
      ]
    },
    {
      "id": "phi-4-14b",
      "family": "Phi",
      "name": "Phi-4 14B",
      "paramsB": 14.7,
      "roles": ["general", "reasoning"],
      "quality": 83,
      "contextLength": 16384,
      "license": "MIT",
      "hfRepo": "bartowski/phi-4-GGUF",
      "blurb": "Reasoning and maths in a mid-sized model. Suits machines with 16 GB of memory.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 9.1,
          "minMemGb": 10,
          "files": [
            {
              "name": "phi-4-Q4_K_M.gguf",
              "sizeBytes": 9053114816,
              "sha256": "009aba717c09d4a35890c7d35eb59d54e1dba884c7c526e7197d9c13ab5911d9"
            }
          ]
        }
      ]
    },
    {
      "id": "qwen3-8b",
      "family": "Qwen",
      "name": "Qwen3 8B",
      "paramsB": 8.2,
      "roles": ["general"],
      "quality": 79,
      "contextLength": 131072,
      "license": "Apache-2.0",
      "hfRepo": "Qwen/Qwen3-8B-GGUF",
      "blurb": "General chat with thinking modes, tool use and many languages. A good fit for 8 to 16 GB machines.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 5,
          "minMemGb": 6.3,
          "files": [
            {
              "name": "Qwen3-8B-Q4_K_M.gguf",
              "sizeBytes": 5027783488,
              "sha256": "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785"
            }
          ]
        }
      ]
    },
    {
      "id": "gemma-3-4b",
      "family": "Gemma",
      "name": "Gemma 3 4B",
      "paramsB": 4.3,
      "roles": ["general"],
      "quality": 70,
      "contextLength": 131072,
      "license": "Gemma",
      "hfRepo": "bartowski/google_gemma-3-4b-it-GGUF",
      "blurb": "Light general chat in many languages. Runs on almost any machine with 8 GB of memory.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 2.5,
          "minMemGb": 3.7,
          "files": [
            {
              "name": "google_gemma-3-4b-it-Q4_K_M.gguf",
              "sizeBytes": 2489758112,
              "sha256": "4996030242583a40aa151ff93f49ed787ac8c25e4120c3ae4588b2e2a7d1ae94"
            }
          ]
        }
      ]
    },
    {
      "id": "llama-3.2-3b-instruct",
      "family": "Llama",
      "name": "Llama 3.2 3B Instruct",
      "paramsB": 3.2,
      "roles": ["general"],
      "quality": 66,
      "contextLength": 131072,
      "license": "Llama 3.2 Community",
      "hfRepo": "bartowski/Llama-3.2-3B-Instruct-GGUF",
      "blurb": "Small, fast general chat. Runs on almost any machine, even on the CPU alone.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 2,
          "minMemGb": 3,
          "files": [
            {
              "name": "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
              "sizeBytes": 2019377696,
              "sha256": "6c1a2b41161032677be168d354123594c0e6e67d2b9227c84f296ad037c728ff"
            }
          ]
        }
      ]
    },
    {
      "id": "nomic-embed-text-v1.5",
      "family": "Nomic",
      "name": "Nomic Embed Text v1.5",
      "paramsB": 0.14,
      "roles": ["embedding"],
      "quality": 50,
      "contextLength": 8192,
      "license": "Apache-2.0",
      "hfRepo": "nomic-ai/nomic-embed-text-v1.5-GGUF",
      "blurb": "Text embeddings for searching your documents, not for chat. Small enough for any machine.",
      "quants": [
        {
          "label": "F16",
          "fileGb": 0.3,
          "minMemGb": 0.6,
          "files": [
            {
              "name": "nomic-embed-text-v1.5.f16.gguf",
              "sizeBytes": 274290560,
              "sha256": "f7af6f66802f4df86eda10fe9bbcfc75c39562bed48ef6ace719a251cf1c2fdb"
            }
          ]
        }
      ]
    },
    {
      "id": "LiquidAI/LFM2.5-2.6B-GGUF",
      "family": "Liquid",
      "name": "LFM2.5 2.6B",
      "paramsB": 2.6,
      "roles": ["general"],
      "quality": 72,
      "contextLength": 32768,
      "license": "Apache 2.0",
      "hfRepo": "LiquidAI/LFM2.5-2.6B-GGUF",
      "blurb": "A hybrid model built for on-device use: fast CPU inference and low latency. Suits any machine with 8 GB.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 1.7,
          "minMemGb": 4.7,
          "files": [
            {
              "name": "LFM2.5-2.6B-Q4_K_M.gguf",
              "sizeBytes": 1674454848,
              "sha256": "79fdf00351b46cf26f020aead28d01889886be87c55fa0eb907e6f9b00bfee14"
            }
          ]
        },
        {
          "label": "Q8_0",
          "fileGb": 2.9,
          "minMemGb": 5.9,
          "files": [
            {
              "name": "LFM2.5-2.6B-Q8_0.gguf",
              "sizeBytes": 2874779456,
              "sha256": "36587fdf27bdfc69caf2637273679a0870ec155162161bde6fd16e8c70bdb757"
            }
          ]
        }
      ]
    },
    {
      "id": "bartowski/Phi-3.5-mini-instruct-GGUF",
      "family": "Phi",
      "name": "Phi-3.5 mini",
      "paramsB": 3.8,
      "roles": ["general"],
      "quality": 68,
      "contextLength": 131072,
      "license": "MIT",
      "hfRepo": "bartowski/Phi-3.5-mini-instruct-GGUF",
      "blurb": "A small model with a long context, good for summarising long text. Suits machines with 8 GB or more.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 2.4,
          "minMemGb": 5.4,
          "files": [
            {
              "name": "Phi-3.5-mini-instruct-Q4_K_M.gguf",
              "sizeBytes": 2393232672,
              "sha256": "e4165e3a71af97f1b4820da61079826d8752a2088e313af0c7d346796c38eff5"
            }
          ]
        },
        {
          "label": "Q8_0",
          "fileGb": 4.1,
          "minMemGb": 7.1,
          "files": [
            {
              "name": "Phi-3.5-mini-instruct-Q8_0.gguf",
              "sizeBytes": 4061222688,
              "sha256": "76fbf02f6fe92af57dbd818409bc8a0240026f1f3609bb405c3be94c973fb823"
            }
          ]
        }
      ]
    },
    {
      "id": "RavichandranJ/Dolphin3-Cyber-8B-GGUF",
      "family": "Dolphin",
      "name": "Dolphin3 Cyber 8B",
      "paramsB": 8.0,
      "roles": ["general", "coding"],
      "quality": 75,
      "contextLength": 32768,
      "license": "See repo",
      "hfRepo": "RavichandranJ/Dolphin3-Cyber-8B-GGUF",
      "blurb": "A low-refusal fine-tune aimed at coding and security topics. Suits machines with 16 GB of memory.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 4.9,
          "minMemGb": 7.9,
          "files": [
            {
              "name": "Dolphin3.0-Llama3.1-8B-abliterated.Q4_K_M.gguf",
              "sizeBytes": 4920745984,
              "sha256": "73da18db1557e19e8ec2d6c1e8ef08e182c735d72f3bd526f6940f4fec96c1cb"
            }
          ]
        },
        {
          "label": "Q8_0",
          "fileGb": 8.5,
          "minMemGb": 11.5
        }
      ]
    },
    {
      "id": "Jackrong/DeepSeek-V4-Pro-Qwen3.5-9B-MTP-GGUF",
      "family": "DeepSeek",
      "name": "DeepSeek V4 Pro 9B",
      "paramsB": 9.0,
      "roles": ["general", "reasoning"],
      "quality": 90,
      "contextLength": 32768,
      "license": "See repo",
      "hfRepo": "Jackrong/DeepSeek-V4-Pro-Qwen3.5-9B-MTP-GGUF",
      "blurb": "Reasoning distilled into a 9B model. Suits machines with 16 GB of memory.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 5.8,
          "minMemGb": 8.8,
          "files": [
            {
              "name": "DeepSeek-V4-Pro-Qwen3.5-9B-MTP-Q4_K_M.gguf",
              "sizeBytes": 5780092000,
              "sha256": "afa0567da6353443c40b2560c20f52ed743a7a105dedf288fb26be00fb78e176"
            }
          ]
        },
        {
          "label": "Q8_0",
          "fileGb": 9.8,
          "minMemGb": 12.8,
          "files": [
            {
              "name": "DeepSeek-V4-Pro-Qwen3.5-9B-MTP-Q8_0.gguf",
              "sizeBytes": 9786061920,
              "sha256": "33a1ae7ed00f8a84ce11e98e47b9b32ef6c9feb628ecf14abd9315d948470b08"
            }
          ]
        }
      ]
    },
    {
      "id": "ornith-ai/Ornith-1.0-35B-GGUF",
      "family": "Ornith",
      "name": "Ornith 1.0 35B",
      "paramsB": 35.0,
      "roles": ["general", "reasoning"],
      "quality": 88,
      "contextLength": 32768,
      "license": "See repo",
      "hfRepo": "ornith-ai/Ornith-1.0-35B-GGUF",
      "blurb": "A mixture-of-experts with about 3B active, built for agentic coding. Suits machines with 32 GB of memory.",
      "quants": [
        {
          "label": "Q4_K_M",
          "fileGb": 21.2,
          "minMemGb": 24.2,
          "files": [
            {
              "name": "ornith-1.0-35b-Q4_K_M.gguf",
              "sizeBytes": 21166757760,
              "sha256": "ff25291b2599fb927a835e624d2b3540106af61761c3fa57ac4264046dbec002"
            }
          ]
        }
      ]
    },
    {
      "id": "bartowski/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-GGUF",
      "family": "NVIDIA",
      "name": "Nemotron 3.5 Lightning",
      "paramsB": 30.0,
      "roles": ["general", "reasoning"],
      "quality": 92,
      "contextLength": 131072,
      "license": "NVIDIA Open Model License",
      "hfRepo": "bartowski/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-GGUF",
      "blurb": "A hybrid mixture-of-experts with 3B active, built for local agentic use. Suits machines with 32 GB or more.",
      "quants": [
        {
          "label": "Q3_K_M",
          "fileGb": 19.8,
          "minMemGb": 23.3
        },
        {
          "label": "Q4_K_M",
          "fileGb": 25.5,
          "minMemGb": 29.0
        }
      ]
    }
  ]
}
)json";
}  // namespace

// Returns a view of the literal and copies nothing. A string literal lives as long as the program,
// which meets CatalogSlot's condition that the text outlive the slot, even for the one in
// catalog() that is never destroyed. This function is the only way to the text from outside, since
// kDocument is local to its file. The line feed before the closing delimiter belongs to the view,
// and the parser accepts it as white space after the last brace.
std::string_view embedded_document() { return kDocument; }

}  // namespace quor_lib::models
