// The search matcher the voices page and the Sounds tab apply to the title
// bar's text: the whole query as a substring, plus English keywords for the
// Chinese keys it contains, each matched at a word start.
export interface SearchTerm {
  text: string;
  wordStart: boolean;
}

// Key -> keywords, in this order (the first occurrence of a keyword wins).
export const cjkKeywordTable: readonly (readonly [string, readonly string[]])[] = [
  ["女孩", ["girl"]],
  ["女生", ["girl", "female", "woman"]],
  ["女声", ["female", "girl", "woman", "lady"]],
  ["女人", ["woman", "female", "lady"]],
  ["女", ["female", "girl", "woman", "lady"]],
  ["少女", ["girl"]],
  ["萝莉", ["loli", "little girl", "cute"]],
  ["御姐", ["lady", "woman", "female"]],
  ["男孩", ["boy"]],
  ["男生", ["boy", "male", "man"]],
  ["男声", ["male", "man", "guy"]],
  ["男人", ["man", "male", "guy"]],
  ["男", ["male", "man", "boy", "guy"]],
  ["大叔", ["man", "male", "deep"]],
  ["小孩", ["kid", "child", "baby", "little"]],
  ["儿童", ["kid", "child"]],
  ["宝宝", ["baby"]],
  ["婴儿", ["baby"]],
  ["老人", ["old", "grandpa", "grandma"]],
  ["爷爷", ["grandpa", "old man"]],
  ["奶奶", ["grandma", "old woman"]],
  ["机器人", ["robot", "bot", "cyborg"]],
  ["机器", ["robot", "machine"]],
  ["电子", ["robot", "electronic", "synth"]],
  ["恐怖", ["horror", "scary", "ghost", "demon", "zombie"]],
  ["鬼", ["ghost", "demon", "horror"]],
  ["恶魔", ["demon", "devil", "monster"]],
  ["怪物", ["monster", "beast", "giant"]],
  ["僵尸", ["zombie"]],
  ["外星人", ["alien"]],
  ["天使", ["angel"]],
  ["精灵", ["elf", "fairy"]],
  ["巨人", ["giant"]],
  ["动漫", ["anime", "cartoon"]],
  ["二次元", ["anime"]],
  ["卡通", ["cartoon"]],
  ["游戏", ["game", "gamer", "gaming"]],
  ["明星", ["celebrity", "star"]],
  ["名人", ["celebrity"]],
  ["搞笑", ["funny", "meme"]],
  ["可爱", ["cute"]],
  ["低沉", ["deep"]],
  ["深沉", ["deep"]],
  ["氦气", ["helium"]],
  ["回声", ["echo"]],
  ["电话", ["phone", "telephone"]],
  ["广播", ["radio"]],
  ["收音机", ["radio"]],
  ["小黄人", ["minion"]],
  ["花栗鼠", ["chipmunk"]],
  ["松鼠", ["chipmunk", "squirrel"]],
  ["猫", ["cat"]],
  ["狗", ["dog"]],
  ["动物", ["animal", "cat", "dog"]],
  ["喇叭", ["horn", "airhorn"]],
  ["汽笛", ["horn", "airhorn"]],
  ["鼓掌", ["applause", "clap"]],
  ["掌声", ["applause", "clap"]],
  ["笑声", ["laugh"]],
  ["笑", ["laugh", "funny"]],
  ["尖叫", ["scream"]],
  ["警报", ["alert", "alarm", "siren"]],
  ["提示", ["alert", "notification"]],
  ["爆炸", ["explosion", "boom", "bomb"]],
  ["枪", ["gun", "shot"]],
  ["音乐", ["music", "song"]],
  ["失败", ["fail", "lose", "sad"]],
  ["胜利", ["win", "victory"]],
  ["惊讶", ["wow", "surprise"]],
  ["放屁", ["fart"]],
  ["哭", ["cry", "sad"]],
  ["心跳", ["heart"]],
  ["门", ["door"]],
  ["铃", ["bell", "ring"]],
  ["海滩", ["beach"]],
  ["篝火", ["fire"]],
  ["火", ["fire"]],
  ["城市", ["city"]],
  ["飞机", ["plane"]],
  ["河", ["river"]],
  ["夏天", ["summer"]],
  ["推荐", ["recommend"]],
  ["热门", ["trending"]],
];

const HAN = /[\u3400-\u9fff]/;

export function searchTerms(query: string): SearchTerm[] {
  const text = query.trim().toLowerCase();
  if (text === "") return [];
  const terms: SearchTerm[] = [{ text, wordStart: false }];
  if (!HAN.test(text)) return terms;
  const seen = new Set<string>();
  for (const [key, keywords] of cjkKeywordTable) {
    if (!text.includes(key)) continue;
    for (const keyword of keywords) {
      if (seen.has(keyword)) continue;
      seen.add(keyword);
      terms.push({ text: keyword, wordStart: true });
    }
  }
  return terms;
}

const isWordChar = (c: string) => (c >= "a" && c <= "z") || (c >= "0" && c <= "9");

export function termMatches(term: SearchTerm, field: string): boolean {
  const text = field.toLowerCase();
  if (!term.wordStart) return text.includes(term.text);
  for (let at = text.indexOf(term.text); at !== -1; at = text.indexOf(term.text, at + 1)) {
    if (at === 0 || !isWordChar(text[at - 1])) return true;
  }
  return false;
}

export function matchesSearch(query: string, fields: readonly (string | null | undefined)[]): boolean {
  const terms = searchTerms(query);
  if (terms.length === 0) return true;
  const present = fields.filter((f): f is string => typeof f === "string" && f !== "");
  return terms.some((term) => present.some((field) => termMatches(term, field)));
}
