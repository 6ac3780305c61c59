// The page's line icons: the set from npm, and two of our own drawn the same way.
import type { SVGProps } from "react";

export {
  AlertTriangle,
  BadgeCheck,
  CircleHelp,
  Minus,
  RefreshCw,
  Search,
  Settings,
  Square,
  UserRound,
  X,
  // title bar, help, updates and account
  BookOpen,
  Check,
  Copy,
  Ellipsis,
  ExternalLink,
  FolderOpen,
  ImagePlus,
  Info,
  LogOut,
  MessageSquare,
  ShieldCheck,
  // sounds and the dock
  Bell,
  ChevronLeft,
  ChevronRight,
  ChevronUp,
  Hand,
  LoaderCircle,
  Lock,
  Megaphone,
  Music,
  Play,
  Power,
  Wind,
  // audio devices
  ChevronDown,
  Headphones,
  Mic,
} from "lucide-react";

type IconProps = Omit<SVGProps<SVGSVGElement>, "ref"> & { size?: number | string };

function LineIcon({ size = 20, children, ...rest }: IconProps) {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      {...rest}
    >
      {children}
    </svg>
  );
}

export function StudioMic(props: IconProps) {
  return (
    <LineIcon {...props}>
      <rect x="6" y="2" width="12" height="15" rx="4" />
      <path d="M9 6h6M9 9.5h6M9 13h6" />
      <path d="M12 17v5M7 22h10" />
    </LineIcon>
  );
}

export function SoundWave(props: IconProps) {
  return (
    <LineIcon {...props}>
      <path
        d="M2 12H4C5.5 12 5 8 6.5 8S7.5 16 9 16S10 4 12 4S13 20 15 20S16 8 17.5 8S18.5 12 20 12H22"
        strokeWidth="1.8"
      />
    </LineIcon>
  );
}
