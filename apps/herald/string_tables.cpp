// The compiled string tables of the notifier, one per resource language,
// and the built-in English copy.
#include <map>
#include <string>

#include "toast_texts.h"

namespace herald {
namespace {

using Table = std::map<int, std::string>;

// Holds the texts by id, and the ids are the contract with the callers: the loudness kind asks for
// 1002, the effect toast for 1026 and 1027 as button labels. All five tables carry the same ids,
// 1001 to 1029. An id added here needs an entry in the other four as well, or ResourceText returns
// an empty string for those languages.
const Table& English() {
  // Built on the first call and kept until the process ends; the language makes that first call
  // thread-safe. Neighbouring literals are joined without a separator, so a split English text
  // keeps its space at the end of the piece, as 1004 does after "achieve". An id entered twice
  // compiles, but the map keeps only one of the two texts.
  static const Table t = {
      {1001, "Qorvak Loudness Notification"},
      {1002, "Detected the loudness voice that may disturb surrounding individuals."},
      {1003, "Qorvak 3.5mm-Headset Notification"},
      {1004, "Please keep the headset microphone within 5 cm of your mouth while speaking to achieve "
             "better call quality."},
      {1005, "Qorvak VoiceID Notification"},
      {1006, "Self-Learning Voice ID has been completed and is now available. Would you like to apply "
             "it for this meeting?"},
      {1007, "Would you like to enable Self-Learning Voice ID without further reminders?\nBy selecting "
             "\"Yes\", this feature will be enabled automatically for your next meeting, and this "
             "reminder will no longer appear."},
      {1008, "Would you like to continue using the Self-Learning Voice ID feature?"},
      {1009, "Would you like to save your voice ID data for your next meeting?"},
      {1010, "Your Microphone Effects are enabled"},
      {1011, "Your Microphone Effects are enabled.\nIt suppresses background noise, cancels out echo."},
      {1012, "You may turn Meeting Enhancements on to improve audio quality during calls."},
      {1013, "You may use Voice ID to isolate your voice and minimize interruptions from others."},
      {1014, "Your microphone will capture all the speakers' voice and eliminate the\nenvironment noises."},
      {1015, "Your microphone picks up only your voice, even when people around you are talking "
             "simultaneously."},
      {1016, "Your speakers will eliminate all noise, leaving only the human voice."},
      {1017, "Your PC will capture the voice and suppress the environment noises such as music.\nIf you "
             "want to change the microphone settings, please install the Dravon Smart Noise "
             "Suppression Settings app first."},
      {1018, "It suppresses background noise, cancels out echo, and controls gain automatically.\nYou "
             "may turn Meeting Enhancements on to improve audio quality during calls."},
      {1019, "Settings"},
      {1020, "Restart required"},
      {1021, "Your PC needs to be restarted to finish setting up this device:"},
      {1022, "Qorvak Audio Effects Component"},
      {1023, "Re-register your voiceid to have a better calling experience"},
      {1024, "Yes"},
      {1025, "No"},
      {1026, "Don't Show Again"},
      {1027, "Open Settings"},
      {1028, "More Infomation"},
      {1029, "Please install the Dravon Smart Noise Suppression Settings app first."},
  };
  // The table is static, so the reference stays valid and TableOf can hand out its address.
  return t;
}

// Line breaks stand in the same five texts as in English: 1007, 1011, 1014, 1017 and 1018. Text
// 1007 quotes the answer "Oui", which is text 1024, so the two must change together; the same
// pairing holds in every table.
const Table& French() {
  // Accented letters take more than one byte in UTF-8: "Paramètres" has 10 letters but 11 bytes.
  // Code that cuts or measures these strings must not take size() for a count of characters.
  static const Table t = {
      {1001, "Notification de volume sonore Qorvak"},
      {1002, "Une voix forte susceptible de déranger les personnes autour de vous a été détectée."},
      {1003, "Notification de casque 3,5 mm Qorvak"},
      {1004, "Gardez le microphone du casque à moins de 5 cm de votre bouche lorsque vous parlez pour "
             "une meilleure qualité d'appel."},
      {1005, "Notification Voice ID Qorvak"},
      {1006, "L'apprentissage de Voice ID est terminé et disponible. Voulez-vous l'appliquer à cette "
             "réunion ?"},
      {1007, "Voulez-vous activer Voice ID par apprentissage sans autre rappel ?\nSi vous choisissez "
             "« Oui », cette fonction sera activée automatiquement lors de votre prochaine réunion et "
             "ce rappel ne s'affichera plus."},
      {1008, "Voulez-vous continuer à utiliser la fonction Voice ID par apprentissage ?"},
      {1009, "Voulez-vous enregistrer vos données Voice ID pour votre prochaine réunion ?"},
      {1010, "Vos effets de microphone sont activés"},
      {1011, "Vos effets de microphone sont activés.\nIls suppriment le bruit de fond et annulent "
             "l'écho."},
      {1012, "Vous pouvez activer les améliorations de réunion pour une meilleure qualité audio "
             "pendant les appels."},
      {1013, "Vous pouvez utiliser Voice ID pour isoler votre voix et limiter les interruptions des "
             "autres."},
      {1014, "Votre microphone captera la voix de tous les interlocuteurs et éliminera\nles bruits "
             "ambiants."},
      {1015, "Votre microphone ne capte que votre voix, même lorsque les personnes autour de vous "
             "parlent en même temps."},
      {1016, "Vos haut-parleurs élimineront tout le bruit pour ne garder que la voix humaine."},
      {1017, "Votre PC captera la voix et supprimera les bruits ambiants comme la musique.\nPour "
             "modifier les paramètres du microphone, installez d'abord l'application Dravon Smart "
             "Noise Suppression Settings."},
      {1018, "Ils suppriment le bruit de fond, annulent l'écho et règlent le gain "
             "automatiquement.\nVous pouvez activer les améliorations de réunion pour une meilleure "
             "qualité audio pendant les appels."},
      {1019, "Paramètres"},
      {1020, "Redémarrage nécessaire"},
      {1021, "Votre PC doit redémarrer pour terminer la configuration de ce périphérique :"},
      {1022, "Composant d'effets audio Qorvak"},
      {1023, "Réenregistrez votre Voice ID pour une meilleure expérience d'appel"},
      {1024, "Oui"},
      {1025, "Non"},
      {1026, "Ne plus afficher"},
      {1027, "Ouvrir les paramètres"},
      {1028, "Plus d'informations"},
      {1029, "Installez d'abord l'application Dravon Smart Noise Suppression Settings."},
  };
  return t;
}

// Split texts need no space at the join where Japanese runs on, as in 1007. In 1017 the split
// falls inside the English name of the settings app, so the space after "Smart" has to stay.
const Table& Japanese() {
  // The compiler must read this source as UTF-8, or the texts come out garbled. In UTF-8 "はい" is
  // two characters and six bytes.
  static const Table t = {
      {1001, "Qorvak 音量通知"},
      {1002, "周囲の人の迷惑になる可能性のある大きな声を検出しました。"},
      {1003, "Qorvak 3.5mm ヘッドセット通知"},
      {1004, "通話品質を高めるため、話すときはヘッドセットのマイクを口から 5 cm 以内に保ってください。"},
      {1005, "Qorvak Voice ID 通知"},
      {1006, "自己学習 Voice ID が完了し、使用できるようになりました。この会議に適用しますか?"},
      {1007, "今後確認せずに自己学習 Voice ID を有効にしますか?\n「はい」を選ぶと、次の会議からこの機能が"
             "自動的に有効になり、この確認は表示されなくなります。"},
      {1008, "自己学習 Voice ID 機能を引き続き使用しますか?"},
      {1009, "次の会議のために Voice ID データを保存しますか?"},
      {1010, "マイク エフェクトが有効です"},
      {1011, "マイク エフェクトが有効です。\n背景ノイズを抑え、エコーを除去します。"},
      {1012, "会議の強化機能をオンにすると、通話中の音質が向上します。"},
      {1013, "Voice ID を使うと、あなたの声だけを分離し、他の人による中断を減らせます。"},
      {1014, "マイクはすべての話者の声を拾い、\n周囲の雑音を除去します。"},
      {1015, "周りの人が同時に話していても、マイクはあなたの声だけを拾います。"},
      {1016, "スピーカーはすべての雑音を除去し、人の声だけを残します。"},
      {1017, "PC は声を拾い、音楽などの周囲の雑音を抑えます。\nマイクの設定を変更するには、先に Dravon Smart "
             "Noise Suppression Settings アプリをインストールしてください。"},
      {1018, "背景ノイズを抑え、エコーを除去し、ゲインを自動調整します。\n会議の強化機能をオンにすると、"
             "通話中の音質が向上します。"},
      {1019, "設定"},
      {1020, "再起動が必要です"},
      {1021, "このデバイスのセットアップを完了するには PC を再起動する必要があります:"},
      {1022, "Qorvak オーディオ エフェクト コンポーネント"},
      {1023, "より良い通話のために Voice ID を再登録してください"},
      {1024, "はい"},
      {1025, "いいえ"},
      {1026, "今後表示しない"},
      {1027, "設定を開く"},
      {1028, "詳細情報"},
      {1029, "先に Dravon Smart Noise Suppression Settings アプリをインストールしてください。"},
  };
  return t;
}

// The name of the settings app stays in English in 1017 and 1029, as in the other tables, so that
// the reader can find the app under that name. Text 1007 quotes “是”, which is text 1024.
const Table& ChineseSimplified() {
  static const Table t = {
      {1001, "Qorvak 音量通知"},
      {1002, "检测到可能打扰周围人员的大音量说话声。"},
      {1003, "Qorvak 3.5mm 耳机通知"},
      {1004, "说话时请将耳机麦克风保持在距嘴部 5 厘米以内,以获得更好的通话质量。"},
      {1005, "Qorvak 声纹通知"},
      {1006, "自学习声纹已完成并可使用。是否要在本次会议中应用?"},
      {1007, "是否启用自学习声纹且不再提醒?\n选择“是”后,此功能将在下次会议时自动启用,并且不再显示此提醒。"},
      {1008, "是否继续使用自学习声纹功能?"},
      {1009, "是否保存声纹数据以供下次会议使用?"},
      {1010, "麦克风效果已启用"},
      {1011, "麦克风效果已启用。\n它可抑制背景噪音并消除回声。"},
      {1012, "您可以开启会议增强功能,以提升通话时的音质。"},
      {1013, "您可以使用声纹功能分离您的声音,减少他人的干扰。"},
      {1014, "您的麦克风将采集所有说话人的声音并消除\n环境噪音。"},
      {1015, "即使周围的人同时说话,您的麦克风也只会拾取您的声音。"},
      {1016, "您的扬声器将消除所有噪音,只保留人声。"},
      {1017, "您的电脑将采集人声并抑制音乐等环境噪音。\n如需更改麦克风设置,请先安装 Dravon Smart Noise "
             "Suppression Settings 应用。"},
      {1018, "它可抑制背景噪音、消除回声并自动控制增益。\n您可以开启会议增强功能,以提升通话时的音质。"},
      {1019, "设置"},
      {1020, "需要重新启动"},
      {1021, "您的电脑需要重新启动才能完成此设备的设置:"},
      {1022, "Qorvak 音频效果组件"},
      {1023, "重新注册您的声纹,以获得更好的通话体验"},
      {1024, "是"},
      {1025, "否"},
      {1026, "不再显示"},
      {1027, "打开设置"},
      {1028, "更多信息"},
      {1029, "请先安装 Dravon Smart Noise Suppression Settings 应用。"},
  };
  return t;
}

// Not a character-by-character conversion of the simplified table: the wording differs too, such
// as 公分 for 厘米 in 1004 and 應用程式 for 应用 in 1017. A changed text has to be written separately for
// each of the two.
const Table& ChineseTraditional() {
  static const Table t = {
      {1001, "Qorvak 音量通知"},
      {1002, "偵測到可能打擾周圍人員的大音量說話聲。"},
      {1003, "Qorvak 3.5mm 耳機通知"},
      {1004, "說話時請將耳機麥克風保持在距嘴部 5 公分以內,以獲得更好的通話品質。"},
      {1005, "Qorvak 聲紋通知"},
      {1006, "自我學習聲紋已完成並可使用。是否要在本次會議中套用?"},
      {1007, "是否啟用自我學習聲紋且不再提醒?\n選擇「是」後,此功能將在下次會議時自動啟用,並且不再顯示此提醒。"},
      {1008, "是否繼續使用自我學習聲紋功能?"},
      {1009, "是否儲存聲紋資料以供下次會議使用?"},
      {1010, "麥克風效果已啟用"},
      {1011, "麥克風效果已啟用。\n它可抑制背景噪音並消除回音。"},
      {1012, "您可以開啟會議增強功能,以提升通話時的音質。"},
      {1013, "您可以使用聲紋功能分離您的聲音,減少他人的干擾。"},
      {1014, "您的麥克風將擷取所有說話者的聲音並消除\n環境噪音。"},
      {1015, "即使周圍的人同時說話,您的麥克風也只會收錄您的聲音。"},
      {1016, "您的喇叭將消除所有噪音,只保留人聲。"},
      {1017, "您的電腦將擷取人聲並抑制音樂等環境噪音。\n如需變更麥克風設定,請先安裝 Dravon Smart Noise "
             "Suppression Settings 應用程式。"},
      {1018, "它可抑制背景噪音、消除回音並自動控制增益。\n您可以開啟會議增強功能,以提升通話時的音質。"},
      {1019, "設定"},
      {1020, "需要重新啟動"},
      {1021, "您的電腦需要重新啟動才能完成此裝置的設定:"},
      {1022, "Qorvak 音訊效果元件"},
      {1023, "重新註冊您的聲紋,以獲得更好的通話體驗"},
      {1024, "是"},
      {1025, "否"},
      {1026, "不再顯示"},
      {1027, "開啟設定"},
      {1028, "更多資訊"},
      {1029, "請先安裝 Dravon Smart Noise Suppression Settings 應用程式。"},
  };
  return t;
}

// Compares the whole language value, so only the listed constants find a table. The tables are
// built on demand: asking for French does not build the Japanese one. A new language needs a table
// function above and a case here.
const Table* TableOf(uint16_t language) {
  switch (language) {
    // Neutral and US English share one table, so both give the same text for every id.
    case kLangNeutral:
    case kLangEnglishUs:
      return &English();
    case kLangFrench:
      return &French();
    case kLangJapanese:
      return &Japanese();
    case kLangChineseSimplified:
      return &ChineseSimplified();
    case kLangChineseTraditional:
      return &ChineseTraditional();
    default:
      // Null means there is no table for the language. No English is substituted here, which
      // leaves the choice of a fallback to the caller of ResourceText.
      return nullptr;
  }
}

}  // namespace

// Gives the text as a copy, or an empty string when either the language or the id is unknown; the
// caller cannot tell which of the two was missing. For example, kLangFrench with 1024 gives "Oui",
// while kLangFrench with 1030 gives an empty string.
std::string ResourceText(uint16_t language, int id) {
  const Table* t = TableOf(language);
  if (!t) return {};
  // Uses find because the table is const: operator[] would insert an empty entry for an unknown id
  // and does not compile here.
  const auto it = t->find(id);
  return it == t->end() ? std::string() : it->second;
}

// Starts from the English table and replaces a single text, so a change made in English() appears
// here as well, except for 1018, which has to be edited in both places. ResourceText does not read
// this copy: for English it gives "noise, cancels", while this map has "noise,cancels".
const std::map<int, std::string>& BuiltInEnglish() {
  // The lambda runs once, on the first call, and lets the map be altered before it becomes const.
  static const Table t = [] {
    // A real copy, not a reference, so the replacement below leaves the table served by
    // ResourceText as it was.
    Table copy = English();
    // The built-in copy's own wording of this one text.
    copy[1018] = "It suppresses background noise,cancels out echo,and controls gain automatically.\nYou "
                 "may turn Meeting Enhancements on to improve audio quality during calls.";
    return copy;
  }();
  return t;
}

}  // namespace herald
